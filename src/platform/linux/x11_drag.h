#pragma once

// A window move handed to the window manager, started only while the first mouse button is
// really down and cancelled once it is up, so that a late start never glues the window to the
// pointer until the next click.

#include <gdk/gdk.h>

#include <functional>

namespace qm::platform::linux_shell {

// What the caller hears of a move, on the main thread. The window manager moves the window
// without a configure event, and it takes the button's release from the toolkit.
struct MoveWatch {
    // While the move lasts, and a few times after it.
    std::function<void()> step;
    // Once, when the button is first seen up, with the pointer's place in root points.
    std::function<void(int root_x, int root_y)> released;
    // At most once, after the release, when the window still stands where it stood at the press
    // although the pointer moved: the manager missed the ask, or took it only after the release
    // and undid it with the cancel. The caller moves the window by (dx, dy) root points.
    std::function<void(int dx, int dy)> missed;
};

// False (nothing started) when the display is not X11 or the first button is not down now.
// The window keeps the offset from the pointer that it had at the press at (press_x, press_y) in
// root points.
bool begin_move_while_pressed(
    GdkWindow*, guint32 press_time, int press_x, int press_y, MoveWatch watch = {});

}
