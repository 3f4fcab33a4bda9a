#pragma once

// A desktop whose answers are set by hand: no pointer, no windows, no input until told.

#include "platform/desktop.h"

#include <functional>
#include <mutex>

namespace qm::platform::headless {

class HeadlessDesktop final : public Desktop {
public:
    std::optional<DesktopPoint> cursor_point() override;
    bool mouse_left_down() override;
    InputCounts input_activity() override;
    std::optional<FrontmostWindowInfo> frontmost_window() override;
    void on_pointer_moved(std::function<void(DesktopPoint)>) override;

    void set_cursor_point(std::optional<DesktopPoint>);
    void set_mouse_left_down(bool);
    void set_input_activity(InputCounts);
    void set_frontmost_window(std::optional<FrontmostWindowInfo>);
    // The pointer moves to `point`: reported when someone listens, as a real desktop does.
    void move_pointer(DesktopPoint);

private:
    std::mutex m_mutex;
    // Held while the pointer listener is replaced or called.
    std::mutex m_listener_mutex;
    std::optional<DesktopPoint> m_cursor;
    bool m_left_down { false };
    InputCounts m_counts;
    std::optional<FrontmostWindowInfo> m_frontmost;
    std::function<void(DesktopPoint)> m_moved;
};

}
