#include "platform/linux/x11_drag.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <utility>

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

// The manager may place the window once more as it handles the release; a loaded one may undo
// a move it took late only as it handles the cancel.
constexpr int steps_after_release = 20;
// A drop this near the press (root points) is no move to make good.
constexpr int smallest_missed_move = 3;

struct Origin {
    int x { 0 };
    int y { 0 };
    bool operator==(Origin const&) const = default;
};

Origin origin_of(GdkWindow* window)
{
    Origin origin;
    gdk_window_get_root_origin(window, &origin.x, &origin.y);
    return origin;
}

struct Watch {
    GdkWindow* window;
    MoveWatch hears;
    Origin start;
    Origin press;
    Origin drop;
    int steps_left { -1 };

    ~Watch() { g_object_unref(window); }

    void make_good_a_missed_move()
    {
        int dx = drop.x - press.x;
        int dy = drop.y - press.y;
        if (!hears.missed
            || (std::abs(dx) < smallest_missed_move && std::abs(dy) < smallest_missed_move)
            || origin_of(window) != start)
            return;
        auto missed = std::exchange(hears.missed, nullptr);
        missed(dx, dy);
    }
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
    if (watch->steps_left >= 0) {
        watch->make_good_a_missed_move();
        return --watch->steps_left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    auto pointer = query(GDK_WINDOW_XDISPLAY(watch->window));
    if (pointer.first_down)
        return G_SOURCE_CONTINUE;
    send_moveresize(watch->window, pointer.root_x, pointer.root_y, cancel_direction);
    watch->steps_left = steps_after_release;
    int scale = gdk_window_get_scale_factor(watch->window);
    watch->drop = { pointer.root_x / scale, pointer.root_y / scale };
    if (watch->hears.released)
        watch->hears.released(watch->drop.x, watch->drop.y);
    // Asked after the cancel, so a manager that handles both undoes its late move first.
    watch->make_good_a_missed_move();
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
    auto* watch = new Watch { GDK_WINDOW(g_object_ref(window)), std::move(hears), origin_of(window),
        { press_x, press_y }, { press_x, press_y } };
    g_timeout_add_full(G_PRIORITY_DEFAULT, watch_interval_ms, watch_release, watch,
        [](gpointer data) { delete static_cast<Watch*>(data); });
    return true;
}

}
