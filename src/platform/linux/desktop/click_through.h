#pragma once

#include <gtk/gtk.h>

namespace qm::platform::linux_desktop {

// While on, the window takes no clicks: an empty input shape sends every click to what lies
// below it, also under a compositing window manager. Off restores the whole window.
void set_click_through(GtkWidget* window, bool on);

}
