#include "platform/linux/window_drag.h"

#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/x11_drag.h"

#include <cstdio>

namespace qm::platform::linux_shell {

namespace {

constexpr const char* no_press
    = "dragging starts only while the first mouse button is held on the window";

// The window manager took the release of the press that began the move. The view would hold the
// button down for good and take the next press for a second button, with no pointerdown: the
// next drag, click or pat would come to nothing. It hears the release after all.
void release_after_move(WebKitWebView* view, int root_x, int root_y)
{
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
    if (!target)
        return;
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = root_x - origin_x;
    event->button.y = root_y - origin_y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.state = GDK_BUTTON1_MASK;
    event->button.button = GDK_BUTTON_PRIMARY;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target))));
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
}

void move_by(GtkWindow* window, gint dx, gint dy)
{
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_move(window, x + dx, y + dy);
}

}

void WindowDrag::pressed(const GdkEventButton& event)
{
    if (event.type == GDK_BUTTON_PRESS)
        m_last_press = Press { event.button, gint(event.x_root), gint(event.y_root), event.time };
}

void WindowDrag::released(const GdkEventButton& event)
{
    // Not the release handed to the view after a move the window manager ran: that one says
    // where the move ended, which the window already stands at.
    if (!event.send_event)
        m_last_release = Press { event.button, gint(event.x_root), gint(event.y_root), event.time };
}

Result<void> WindowDrag::start(LinuxShell& shell, LinuxWindow& window)
{
    // The page asks only after the pointer has moved a few pixels: by then the button may be up
    // again, and a move started after the release would follow the pointer until the next click.
    if (!m_last_press)
        return Error(no_press);
    // The watch outlives neither the window nor its widgets, yet it must not hold them: it finds
    // the window again by its id each time.
    auto id = window.id();
    MoveWatch watch;
    // The window manager sends no configure event while it moves the window: without these
    // reports the page would go on placing its click-through on the spot the drag began.
    watch.step = [&shell, id] {
        if (auto* open = shell.open_window(id))
            open->report_position();
    };
    watch.released = [&shell, id](int root_x, int root_y) {
        if (auto* open = shell.open_window(id))
            release_after_move(open->web_view(), root_x, root_y);
    };
    // The hand dragged all the same: the window goes where it was let go.
    watch.missed = [&shell, id](int dx, int dy) {
        auto* open = shell.open_window(id);
        if (!open)
            return;
        move_by(open->gtk_window(), dx, dy);
        std::fprintf(stderr,
            "[drag] the window manager did not move the %s window; moved it to the drop\n",
            open->label().c_str());
    };
    auto* gdk = window.gdk_window();
    if (begin_move_while_pressed(
            gdk, m_last_press->time, m_last_press->root_x, m_last_press->root_y, watch))
        return ok();
    // On a busy machine the ask may be served only after the button has come up: the hand has
    // dragged all the same, and the window goes where it was let go.
    if (m_last_press->button != GDK_BUTTON_PRIMARY || !gdk)
        return Error(no_press);
    auto drop = m_last_release;
    if (!drop || drop->button != GDK_BUTTON_PRIMARY || drop->time < m_last_press->time) {
        // The release is still on its way: the pointer rests where it let go.
        drop = Press { GDK_BUTTON_PRIMARY, 0, 0, m_last_press->time };
        auto* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &drop->root_x, &drop->root_y);
    }
    move_by(window.gtk_window(), drop->root_x - m_last_press->root_x,
        drop->root_y - m_last_press->root_y);
    return ok();
}

}
