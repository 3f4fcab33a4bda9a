#pragma once

#include <gtk/gtk.h>

namespace qm::platform::linux_desktop {

// While on, the window takes no clicks: an empty input shape sends every click to what lies
// below it, also under a compositing window manager. Off restores the whole window.
void set_click_through(GtkWidget* window, bool on);

// Only the area (in the window's own coordinates) takes clicks. The window server decides for
// each click, so the area moves with the window at once, whatever its page is busy with.
void set_click_area(GtkWidget* window, const cairo_rectangle_int_t& area);
}
