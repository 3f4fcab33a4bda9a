#pragma once

#include "platform/linux/gobject_ptr.h"
#include "platform/shell.h"

#include <gtk/gtk.h>

namespace qm::platform::linux_shell {

// A GtkMenu (floating) for the menu model; choosing an item calls the handler with its id on the
// main thread. Main thread.
GtkWidget* build_gtk_menu(const Menu&, const MenuHandler&);

// Pops the menu up over the window at the pointer; the menu lives as long as what is returned.
// Main thread.
GObjectPtr<GtkWidget> popup_at_pointer(GdkWindow*, const Menu&, const MenuHandler&);

}
