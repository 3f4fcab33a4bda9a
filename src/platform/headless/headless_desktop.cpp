/*
 * Serves fixed desktop answers that tests set by hand. Every field is guarded by `m_mutex`. The
 * pointer listener also has its own mutex, so replacing it waits for any call in progress. Only
 * `move_pointer` notifies the listener; the setters change values silently.
 */
#include "platform/headless/headless_desktop.h"

namespace qm::platform::headless {

std::optional<DesktopPoint> HeadlessDesktop::cursor_point()
{
    std::lock_guard lock(m_mutex);
    return m_cursor;
}

bool HeadlessDesktop::mouse_left_down()
{
    std::lock_guard lock(m_mutex);
    return m_left_down;
}

InputCounts HeadlessDesktop::input_activity()
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

std::optional<FrontmostWindowInfo> HeadlessDesktop::frontmost_window()
{
    std::lock_guard lock(m_mutex);
    return m_frontmost;
}

void HeadlessDesktop::on_pointer_moved(std::function<void(DesktopPoint)> moved)
{
    // Takes the listener mutex before `m_mutex`, the same order as `move_pointer`. Once this
    // returns, no call to the old listener is still running.
    std::lock_guard listener(m_listener_mutex);
    std::lock_guard lock(m_mutex);
    m_moved = std::move(moved);
}

void HeadlessDesktop::move_pointer(DesktopPoint point)
{
    std::lock_guard listener(m_listener_mutex);
    std::function<void(DesktopPoint)> moved;
    {
        // The listener is copied under `m_mutex` and called after it is released, so it may read
        // the desktop's getters. The listener mutex stays held, which is why a listener calling
        // `on_pointer_moved` would block forever.
        std::lock_guard lock(m_mutex);
        m_cursor = point;
        moved = m_moved;
    }
    if (moved)
        moved(point);
}

void HeadlessDesktop::set_cursor_point(std::optional<DesktopPoint> point)
{
    // Moves the pointer without telling the listener, unlike `move_pointer`.
    std::lock_guard lock(m_mutex);
    m_cursor = point;
}

void HeadlessDesktop::set_mouse_left_down(bool down)
{
    std::lock_guard lock(m_mutex);
    m_left_down = down;
}

void HeadlessDesktop::set_input_activity(InputCounts counts)
{
    std::lock_guard lock(m_mutex);
    m_counts = counts;
}

void HeadlessDesktop::set_frontmost_window(std::optional<FrontmostWindowInfo> info)
{
    std::lock_guard lock(m_mutex);
    m_frontmost = std::move(info);
}

}
