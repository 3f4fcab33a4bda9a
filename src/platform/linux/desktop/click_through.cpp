#include "platform/linux/desktop/click_through.h"

namespace qm::platform::linux_desktop {

void set_click_through(GtkWidget* window, bool on)
{
    if (on) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(window, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(window, nullptr);
    }
    // The page's next click may come at once: the shape must be at the server by then.
    gdk_display_flush(gtk_widget_get_display(window));
}

void set_click_area(GtkWidget* window, const cairo_rectangle_int_t& area)
{
    cairo_region_t* region = cairo_region_create_rectangle(&area);
    gtk_widget_input_shape_combine_region(window, region);
    cairo_region_destroy(region);
    gdk_display_flush(gtk_widget_get_display(window));
}
}
