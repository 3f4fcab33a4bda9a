#pragma once

// A window move handed to the window manager, started only while the first mouse button is
// really down and cancelled once it is up, so that a late start never glues the window to the
// pointer until the next click.

#include <gdk/gdk.h>

namespace qm::platform::linux_shell {

// False (nothing started) when the display is not X11 or the first button is not down now.
bool begin_move_while_pressed(GdkWindow*, guint32 press_time);

}
