#pragma once

#include "platform/shell.h"

#include <gtk/gtk.h>

namespace qm::platform::linux_shell {

// A GtkMenu (floating) for the menu model; choosing an item calls the handler with its id on the
// main thread. Main thread.
GtkWidget* build_gtk_menu(const Menu&, const MenuHandler&);

}
