/*
 * Builds menu items, checks what a page may do to a window, and turns each Window handle call into
 * work that Shell::with_window runs on the main thread against the NativeWindow the handle names.
 * with_native carries the work's answer back out of that callback, while the on_ handlers pass
 * straight through. monitor_holding picks the monitor sharing most area with a rectangle.
 */
#include "platform/shell.h"

#include <algorithm>

namespace qm::platform {

MenuItem MenuItem::action(std::string id, std::string text, bool enabled)
{
    return { Kind::Action, std::move(id), std::move(text), enabled, false, {} };
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled)
{
    return { Kind::Check, std::move(id), std::move(text), enabled, checked, {} };
}

// A separator has no id or text, and is built enabled and unchecked.
MenuItem MenuItem::separator() { return { Kind::Separator, {}, {}, true, false, {} }; }

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children)
{
    return { Kind::Submenu, {}, std::move(text), true, false, std::move(children) };
}

bool PagePermissions::allows(std::string_view window_label, WindowOperation operation) const
{
    // A window whose label is not listed gets nothing, queries included.
    if (std::find(window_labels.begin(), window_labels.end(), window_label) == window_labels.end())
        return false;
    // Once the label is listed, every query is allowed; a change must also appear in
    // window_operations.
    return window_operation_entry(operation).access == WindowAccess::Query
        || std::find(window_operations.begin(), window_operations.end(), operation)
        != window_operations.end();
}

bool PagePermissions::allows(std::string_view window_label, std::string_view operation_name) const
{
    // A name that is no operation is refused before the label is looked at.
    auto operation = window_operation_named(operation_name);
    return operation && allows(window_label, *operation);
}

Window::Window(Shell& shell, std::string label, std::uint64_t id)
    : m_shell(&shell)
    , m_label(std::move(label))
    , m_id(id)
{
}

template<typename T, typename Work> Result<T> Window::with_native(Work work) const
{
    // The work runs inside with_window's callback, so its answer is caught here; TRY returns
    // with_window's error first, and on success the work has run, so answer is set.
    std::optional<Result<T>> answer;
    TRY(m_shell->with_window(*this, [&](NativeWindow& window) { answer.emplace(work(window)); }));
    return std::move(*answer);
}

Result<Point> Window::outer_position() const
{
    return with_native<Point>([](NativeWindow& window) { return window.outer_position(); });
}

Result<Size> Window::outer_size() const
{
    return with_native<Size>([](NativeWindow& window) { return window.outer_size(); });
}

Result<void> Window::set_position(Point position) const
{
    return with_native<void>([&](NativeWindow& window) { return window.set_position(position); });
}

Result<bool> Window::is_visible() const
{
    return with_native<bool>([](NativeWindow& window) { return window.is_visible(); });
}

Result<void> Window::show() const
{
    return with_native<void>([](NativeWindow& window) { return window.show(); });
}

Result<void> Window::hide() const
{
    return with_native<void>([](NativeWindow& window) { return window.hide(); });
}

Result<void> Window::set_focus() const
{
    return with_native<void>([](NativeWindow& window) { return window.set_focus(); });
}

Result<void> Window::set_always_on_top(bool on) const
{
    return with_native<void>([&](NativeWindow& window) { return window.set_always_on_top(on); });
}

Result<void> Window::set_ignore_cursor_events(bool ignore) const
{
    return with_native<void>(
        [&](NativeWindow& window) { return window.set_ignore_cursor_events(ignore); });
}

Result<void> Window::set_input_area(WindowArea area) const
{
    return with_native<void>([&](NativeWindow& window) { return window.set_input_area(area); });
}

Result<std::optional<Monitor>> Window::current_monitor() const
{
    return with_native<std::optional<Monitor>>(
        [](NativeWindow& window) { return window.current_monitor(); });
}

Result<void> Window::close() const
{
    return with_native<void>([](NativeWindow& window) { return window.close(); });
}

Result<void> Window::on_moved(std::function<void(Point)> handler) const
{
    // No value comes back, so with_native is not needed; when the window has closed, the error is
    // returned and the handler is never given to a window.
    return m_shell->with_window(
        *this, [&](NativeWindow& window) { window.on_moved(std::move(handler)); });
}

Result<void> Window::on_closing(std::function<void()> handler) const
{
    return m_shell->with_window(
        *this, [&](NativeWindow& window) { window.on_closing(std::move(handler)); });
}

Result<void> Window::on_shown(std::function<void(bool)> handler) const
{
    return m_shell->with_window(
        *this, [&](NativeWindow& window) { window.on_shown(std::move(handler)); });
}

std::optional<Monitor> monitor_holding(
    const std::vector<Monitor>& monitors, Point position, Size size)
{
    // Starting at zero, a monitor sharing no area is never chosen, and on equal areas the earlier
    // monitor stays.
    std::int64_t best_area = 0;
    std::optional<Monitor> best;
    for (auto& monitor : monitors) {
        // 64-bit sums keep x plus an unsigned width from overflowing. A window at (1800, 100), 400
        // x 300: a 1920 x 1080 monitor at (0, 0) shares 120 x 300 = 36000, one at (1920, 0) shares
        // 280 x 300 = 84000 and wins.
        std::int64_t left = std::max<std::int64_t>(position.x, monitor.position.x);
        std::int64_t top = std::max<std::int64_t>(position.y, monitor.position.y);
        std::int64_t right = std::min<std::int64_t>(std::int64_t(position.x) + size.width,
            std::int64_t(monitor.position.x) + monitor.size.width);
        std::int64_t bottom = std::min<std::int64_t>(std::int64_t(position.y) + size.height,
            std::int64_t(monitor.position.y) + monitor.size.height);
        // Clamping each span at zero keeps two negative spans, a rectangle off the monitor both
        // ways, from multiplying into a positive area.
        std::int64_t area
            = std::max<std::int64_t>(0, right - left) * std::max<std::int64_t>(0, bottom - top);
        if (area > best_area) {
            best_area = area;
            best = monitor;
        }
    }
    return best;
}

}
