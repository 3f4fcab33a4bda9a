#include "platform/linux/x11_drag.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qm::platform::linux_shell {

namespace {

// The window manager's move protocol.
constexpr long move_direction = 8;
constexpr long cancel_direction = 11;
constexpr long source_application = 1;
constexpr guint watch_interval_ms = 50;

struct Pointer {
    bool first_down { false };
    int root_x { 0 };
    int root_y { 0 };
};

Pointer query(Display* display)
{
    Window root = DefaultRootWindow(display);
    Window child = None;
    Window root_return = None;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, root, &root_return, &child, &root_x, &root_y, &x, &y, &mask))
        return {};
    return { (mask & Button1Mask) != 0, root_x, root_y };
}

void send_moveresize(GdkWindow* window, long x, long y, long direction)
{
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(window);
    event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = x;
    event.xclient.data.l[1] = y;
    event.xclient.data.l[2] = direction;
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = source_application;
    XSendEvent(display, DefaultRootWindow(display), False,
        SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

// The manager may place the window once more as it handles the release.
constexpr int steps_after_release = 4;

struct Watch {
    GdkWindow* window;
    MoveWatch hears;
    int steps_left { -1 };

    ~Watch() { g_object_unref(window); }
};

// Runs while the move lasts: once the button is up, a move the manager still runs is cancelled
// (after a normal release the manager has already ended it and ignores the cancel).
gboolean watch_release(gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    if (gdk_window_is_destroyed(watch->window))
        return G_SOURCE_REMOVE;
    if (watch->hears.step)
        watch->hears.step();
    if (watch->steps_left >= 0)
        return --watch->steps_left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    auto pointer = query(GDK_WINDOW_XDISPLAY(watch->window));
    if (pointer.first_down)
        return G_SOURCE_CONTINUE;
    send_moveresize(watch->window, pointer.root_x, pointer.root_y, cancel_direction);
    watch->steps_left = steps_after_release;
    if (watch->hears.released) {
        int scale = gdk_window_get_scale_factor(watch->window);
        watch->hears.released(pointer.root_x / scale, pointer.root_y / scale);
    }
    return G_SOURCE_CONTINUE;
}

}

bool begin_move_while_pressed(
    GdkWindow* window, guint32 press_time, int press_x, int press_y, MoveWatch hears)
{
    if (!window || !GDK_IS_X11_WINDOW(window))
        return false;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    auto pointer = query(display);
    if (!pointer.first_down)
        return false;
    // The press's implicit grab would keep the pointer from the window manager.
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(window)));
    XUngrabPointer(display, press_time);
    // From the press, not from where the pointer is now: the page asks once the pointer has moved
    // a few pixels, and the window catches up with all of that move at once.
    int scale = gdk_window_get_scale_factor(window);
    send_moveresize(window, press_x * scale, press_y * scale, move_direction);
    auto* watch = new Watch { GDK_WINDOW(g_object_ref(window)), std::move(hears) };
    g_timeout_add_full(G_PRIORITY_DEFAULT, watch_interval_ms, watch_release, watch,
        [](gpointer data) { delete static_cast<Watch*>(data); });
    return true;
}

}
