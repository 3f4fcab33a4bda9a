#pragma once

// What the pet page may know about the desktop beyond its own window: the pointer, the left
// button, whether the user types or clicks anywhere, and where the frontmost window of another
// program lies. src/platform/linux implements it on X11, src/platform/headless with set values.
//
// Coordinates are desktop points: the top-left corner of the screen is the origin, y grows
// downward, and one point is the toolkit's scale factor in device pixels.
//
// Thread rules: every call may come from any thread, none blocks for long (one short round trip
// to the display server, a few for frontmost_window) and none fails: what cannot be read is
// absent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

struct DesktopPoint {
    double x { 0 };
    double y { 0 };
};

// Counts since the program started watching; they only grow.
struct InputCounts {
    std::uint64_t key_presses { 0 };
    // Left and right button presses; wheel steps never count.
    std::uint64_t clicks { 0 };
};

struct FrontmostWindowInfo {
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    // The name of the program that owns the window, as the system gives it.
    std::string owner;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Nothing when the pointer cannot be read (no display).
    virtual std::optional<DesktopPoint> cursor_point() = 0;
    virtual bool mouse_left_down() = 0;
    virtual InputCounts input_activity() = 0;
    // The top-most ordinary window of another program that passes the size and owner rules.
    virtual std::optional<FrontmostWindowInfo> frontmost_window() = 0;
    // Calls `moved` with the pointer whenever it is no longer where it was, looking every
    // pointer_report_every from a thread of the desktop's own, and every pointer_rest_every once
    // it has lain still for pointer_rest_after (a desktop that hears the first move of a resting
    // pointer looks at once): a pointer lying still wakes no one.
    // A desktop that cannot tell never calls it. Once this returns, the listener it replaced is
    // neither running nor called again. The listener must not call it.
    virtual void on_pointer_moved(std::function<void(DesktopPoint)> moved) { (void)moved; }
};

inline constexpr auto pointer_report_every = std::chrono::milliseconds(90);
inline constexpr auto pointer_rest_after = std::chrono::seconds(2);
inline constexpr auto pointer_rest_every = std::chrono::milliseconds(250);

// The smallest window that counts as frontmost, in points (both inclusive).
inline constexpr double frontmost_min_width = 220;
inline constexpr double frontmost_min_height = 120;

// The desktop the page commands read. The program installs the system's one at start-up; until
// then (and in tests) it is a headless desktop with nothing on it.
void install_desktop(std::shared_ptr<Desktop>);
std::shared_ptr<Desktop> desktop();

}
