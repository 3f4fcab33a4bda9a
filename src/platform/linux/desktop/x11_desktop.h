#pragma once

// The desktop on X11: the pointer from the server, key and button presses counted from XInput2
// raw events and pointer moves reported by a listener thread, and the frontmost window from the
// window manager's stacking list. Its own display connections, so it never contends with the
// toolkit's.

#include "platform/desktop.h"

#include <memory>
#include <string_view>

namespace qm::platform::linux_desktop {

// Nothing when no X display can be opened; the program then keeps the headless desktop.
std::shared_ptr<Desktop> make_x11_desktop();

// Whether a window of this owner may count as frontmost: not the program's own, not the
// desktop's furniture.
bool owner_counts(std::string_view owner);

}
