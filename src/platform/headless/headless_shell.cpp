/*
 * Stands in for the desktop shell, keeping everything in memory so that a test can drive it and
 * inspect it. HeadlessShell owns window records in a map keyed by label, hands out Window handles
 * carrying a label and an id, and resolves each handle back to its record in with_window. Work
 * posted with run_on_main waits in a queue that run() or drain() empties on the calling thread,
 * under the Main thread role. A page call goes to the command handler that start() installs, and
 * its answer comes back through a promise that call() waits on. Handlers and queued work are
 * called with the lock released, so they may call back into the shell.
 */
#include "platform/headless/headless_shell.h"

#include "support/thread_role.h"

#include <algorithm>
#include <cstdio>

namespace qm::platform::headless {

namespace {

// Answers a page call through a promise, as the page's own promise would settle.
class PromiseResponder final : public Responder {
public:
    explicit PromiseResponder(std::promise<Answer> promise)
        : m_promise(std::move(promise))
    {
    }

    void resolve(std::string json) override { settle({ true, std::move(json) }); }
    void reject(std::string error_text) override { settle({ false, std::move(error_text) }); }

private:
    // Only the first resolve or reject counts and later ones are dropped, since setting a
    // std::promise twice would throw std::future_error.
    void settle(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        if (m_settled)
            return;
        m_settled = true;
        m_promise.set_value(std::move(answer));
    }

    std::mutex m_mutex;
    bool m_settled { false };
    std::promise<Answer> m_promise;
};

}

// A record starts at the default Point and is visible only when its spec says Shown. Focus and
// always-on-top come from the spec, and cursor events are taken.
HeadlessWindow::HeadlessWindow(Shell& shell, WindowSpec spec, std::uint64_t id)
    : m_shell(shell)
    , m_spec(std::move(spec))
    , m_id(id)
    , m_visible(m_spec.visibility == Visibility::Shown)
    , m_focused(m_spec.focused)
    , m_always_on_top(m_spec.always_on_top)
{
}

Result<Point> HeadlessWindow::outer_position()
{
    std::lock_guard lock(m_mutex);
    return m_position;
}

Result<Size> HeadlessWindow::outer_size()
{
    std::lock_guard lock(m_mutex);
    // The size is always the spec's; nothing here resizes a record.
    return Size { m_spec.width, m_spec.height };
}

// The move handler is copied under the lock and called after the lock is released, so the handler
// may query this window again without deadlocking on the non-recursive mutex. It fires on every
// call, even when the position is unchanged.
Result<void> HeadlessWindow::set_position(Point position)
{
    std::function<void(Point)> handler;
    {
        std::lock_guard lock(m_mutex);
        m_position = position;
        handler = m_on_moved;
    }
    if (handler)
        handler(position);
    return ok();
}

Result<bool> HeadlessWindow::is_visible()
{
    std::lock_guard lock(m_mutex);
    return m_visible;
}

Result<void> HeadlessWindow::show()
{
    set_visible(true);
    return ok();
}

Result<void> HeadlessWindow::hide()
{
    set_visible(false);
    return ok();
}

// Only a real change fires the shown handler, so show() on a visible window calls nothing. As in
// set_position, the handler runs outside the lock.
void HeadlessWindow::set_visible(bool visible)
{
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_visible == visible)
            return;
        m_visible = visible;
        handler = m_on_shown;
    }
    if (handler)
        handler(visible);
}

Result<void> HeadlessWindow::set_focus()
{
    std::lock_guard lock(m_mutex);
    m_focused = true;
    return ok();
}

Result<void> HeadlessWindow::set_always_on_top(bool on)
{
    std::lock_guard lock(m_mutex);
    m_always_on_top = on;
    return ok();
}

Result<void> HeadlessWindow::set_ignore_cursor_events(bool ignore)
{
    std::lock_guard lock(m_mutex);
    m_ignore_cursor = ignore;
    return ok();
}

// The area is not stored. A test can only see that cursor events are taken again, because
// ignores_cursor_events() becomes false.
Result<void> HeadlessWindow::set_input_area(WindowArea)
{
    std::lock_guard lock(m_mutex);
    m_ignore_cursor = false;
    return ok();
}

// The monitor list is fetched before this window's lock is taken, since monitor_list locks the
// shell, so the two mutexes are never held together here. With no source set, the list is empty.
Result<std::optional<Monitor>> HeadlessWindow::current_monitor()
{
    auto monitors = monitors_source ? monitors_source() : std::vector<Monitor> {};
    std::lock_guard lock(m_mutex);
    return monitor_holding(monitors, m_position, Size { m_spec.width, m_spec.height });
}

// Closing happens once, and a second call returns at once. The closing handler is moved out so it
// is not kept after it runs. The record stays in the shell's map, marked closed.
Result<void> HeadlessWindow::close()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return ok();
        m_closed = true;
        m_visible = false;
        handler = std::move(m_on_closing);
    }
    if (handler)
        handler();
    return ok();
}

void HeadlessWindow::on_closing(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_closing = std::move(handler);
}

void HeadlessWindow::on_moved(std::function<void(Point)> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_moved = std::move(handler);
}

void HeadlessWindow::on_shown(std::function<void(bool)> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_shown = std::move(handler);
}

bool HeadlessWindow::focused() const
{
    std::lock_guard lock(m_mutex);
    return m_focused;
}

bool HeadlessWindow::always_on_top() const
{
    std::lock_guard lock(m_mutex);
    return m_always_on_top;
}

bool HeadlessWindow::ignores_cursor_events() const
{
    std::lock_guard lock(m_mutex);
    return m_ignore_cursor;
}

bool HeadlessWindow::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

// The Result can be ignored because set_position always returns ok().
void HeadlessWindow::simulate_move(Point position) { (void)set_position(position); }

// Starts with one 1920x1080 monitor at the origin with scale 1.0, marked as primary.
HeadlessShell::HeadlessShell()
    : m_monitors { Monitor { "headless-0", { 0, 0 }, { 1920, 1080 }, 1.0 } }
    , m_primary(0)
{
}

HeadlessShell::~HeadlessShell() = default;

// A closed window yields no handle, the same as a label that was never created.
std::optional<Window> HeadlessShell::window(std::string_view label)
{
    if (auto* window = headless_window(label))
        return Window(*this, window->label(), window->id());
    return std::nullopt;
}

// A handle reaches its window only while its label still maps to an open record with the same id.
// A handle to a window that was closed and then replaced under its label gets the error, because
// the new record has a higher id. The shared_ptr keeps the record alive while work runs outside
// the shell lock.
Result<void> HeadlessShell::with_window(
    const Window& handle, const std::function<void(NativeWindow&)>& work)
{
    std::shared_ptr<HeadlessWindow> window;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_windows.find(handle.label()); found != m_windows.end()
            && found->second->id() == handle.id() && !found->second->closed())
            window = found->second;
    }
    if (!window)
        return Error("the window " + handle.label() + " is closed");
    work(*window);
    return ok();
}

HeadlessWindow* HeadlessShell::headless_window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end() || found->second->closed())
        return nullptr;
    return found->second.get();
}

// A label is free again once its window is closed, and the new record replaces the old one in the
// map. Ids count up from 1, so two records never share one. The monitor source captures the shell
// and so reads the current list at each query.
Result<Window> HeadlessShell::create_window(const WindowSpec& spec)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_windows.find(spec.label);
        found != m_windows.end() && !found->second->closed())
        return Error("a window with the label " + spec.label + " already exists");
    auto window = std::make_shared<HeadlessWindow>(*this, spec, ++m_last_window_id);
    window->monitors_source = [this] { return monitor_list(); };
    m_windows[spec.label] = window;
    return Window(*this, spec.label, window->id());
}

std::vector<Monitor> HeadlessShell::monitor_list() const
{
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

Result<std::vector<Monitor>> HeadlessShell::monitors()
{
    std::lock_guard lock(m_mutex);
    if (m_fail_monitors)
        return Error("monitor query failed");
    return m_monitors;
}

// An unset index, or one past the end of the list, gives no primary rather than an error. For
// example, two monitors with primary index 2 yield an empty optional.
Result<std::optional<Monitor>> HeadlessShell::primary_monitor()
{
    std::lock_guard lock(m_mutex);
    if (m_fail_monitors)
        return Error("monitor query failed");
    if (!m_primary || *m_primary >= m_monitors.size())
        return std::optional<Monitor> {};
    return std::optional<Monitor> { m_monitors[*m_primary] };
}

// A tray whose id is already present replaces the earlier spec, menu included.
Result<void> HeadlessShell::create_tray(TraySpec spec)
{
    std::lock_guard lock(m_mutex);
    std::string id = spec.id;
    m_trays[id] = std::move(spec);
    return ok();
}

Result<void> HeadlessShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    std::lock_guard lock(m_mutex);
    auto found = m_trays.find(tray_id);
    if (found == m_trays.end())
        return Error("no tray icon with the id " + std::string(tray_id));
    found->second.menu = std::move(menu);
    return ok();
}

// headless_window takes the shell lock itself, so it runs before this method locks. The handler is
// not kept; only the menu is recorded, and each popup replaces the last.
Result<void> HeadlessShell::popup_menu(std::string_view window_label, Menu menu, MenuHandler)
{
    if (!headless_window(window_label))
        return Error("no window with the label " + std::string(window_label));
    std::lock_guard lock(m_mutex);
    m_last_popup = std::move(menu);
    return ok();
}

// Events are recorded in the order they are emitted, with the payload unchanged.
void HeadlessShell::emit(std::string_view event, std::string payload_json)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back({ std::string(event), std::move(payload_json) });
}

// Both notify while they hold the lock: once the loop sees the change it may end and the shell
// be destroyed, condition variable and all, before a notify made after unlocking has returned.
void HeadlessShell::run_on_main(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    m_main_queue.push_back(std::move(work));
    m_queue_changed.notify_all();
}

// The first code wins: request_exit(3) followed by request_exit(5) leaves 3. Later calls still
// wake the loop.
bool HeadlessShell::request_exit(int code)
{
    std::lock_guard lock(m_mutex);
    if (!m_exit_code)
        m_exit_code = code;
    m_queue_changed.notify_all();
    return true;
}

void HeadlessShell::on_started_again(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_started_again = std::move(handler);
}

// The handler is copied under the lock and called without it, on the caller's thread.
void HeadlessShell::start_again()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_on_started_again;
    }
    if (handler)
        handler();
}

// Windows from the config are created first so that setup finds them, and a creation error such as
// a repeated label is dropped. A failed setup returns before the command handler is stored, so
// call() then rejects every command as not found.
Result<void> HeadlessShell::start(
    const ShellConfig& config, const SetupStep& setup, CommandHandler handler)
{
    for (auto& spec : config.windows)
        (void)create_window(spec);
    {
        ScopedThreadRole main(ThreadRole::Main);
        TRY(setup(*this));
    }
    std::lock_guard lock(m_mutex);
    m_command_handler = std::move(handler);
    return ok();
}

int HeadlessShell::run(const ShellConfig& config, const SetupStep& setup, CommandHandler handler)
{
    auto started = start(config, setup, std::move(handler));
    if (started.is_error()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", started.error().message().c_str());
        return 101;
    }
    ScopedThreadRole main(ThreadRole::Main);
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            m_queue_changed.wait(lock, [&] { return m_exit_code || !m_main_queue.empty(); });
            // An exit request wins over queued work, and work still queued when the code is set
            // never runs. The lock is released first because close_all_windows and exit_code both
            // take the shell mutex again, and close handlers may call back into the shell.
            if (m_exit_code) {
                lock.unlock();
                close_all_windows();
                return *exit_code();
            }
            work = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        work();
    }
}

// Windows are collected under the lock and closed after it is released, because close() calls each
// closing handler and that handler may use the shell. Windows that are already closed just return.
void HeadlessShell::close_all_windows()
{
    std::vector<std::shared_ptr<HeadlessWindow>> open;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [label, window] : m_windows)
            open.push_back(window);
    }
    for (auto& window : open)
        (void)window->close();
}

// The queue is checked afresh each round, so work queued by a running item is picked up in the
// same drain. The method returns only once the queue is empty.
void HeadlessShell::drain()
{
    ScopedThreadRole main(ThreadRole::Main);
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_mutex);
            if (m_main_queue.empty())
                return;
            work = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        work();
    }
}

// The handler is copied out of the lock so that it may call shell methods. When no handler is set,
// or the handler returns false, the call is rejected with "Command <name> not found". answer.get()
// blocks until the responder is settled, possibly by work the handler queued for the main thread,
// which another thread must then drain.
Answer HeadlessShell::call(
    std::string_view command, std::string arguments, std::string window_label)
{
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    auto responder = std::make_shared<PromiseResponder>(std::move(promise));
    CommandHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_command_handler;
    }
    PageCall page_call { std::string(command), std::move(arguments), std::move(window_label),
        responder };
    {
        // The shell hands page calls over on its main thread.
        ScopedThreadRole main(ThreadRole::Main);
        if (!handler || !handler(std::move(page_call)))
            responder->reject("Command " + std::string(command) + " not found");
    }
    return answer.get();
}

// A std::nullopt index leaves the shell with no primary monitor.
void HeadlessShell::set_monitors(
    std::vector<Monitor> monitors, std::optional<std::size_t> primary_index)
{
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_primary = primary_index;
}

void HeadlessShell::fail_monitor_queries(bool fail)
{
    std::lock_guard lock(m_mutex);
    m_fail_monitors = fail;
}

std::vector<SentEvent> HeadlessShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Matches the whole name exactly and returns copies in the order they were emitted.
std::vector<SentEvent> HeadlessShell::events_named(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    std::vector<SentEvent> named;
    for (auto& event : m_events)
        if (event.name == name)
            named.push_back(event);
    return named;
}

void HeadlessShell::clear_events()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::optional<TraySpec> HeadlessShell::tray(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_trays.find(id);
    if (found == m_trays.end())
        return std::nullopt;
    return found->second;
}

std::optional<Menu> HeadlessShell::last_popup() const
{
    std::lock_guard lock(m_mutex);
    return m_last_popup;
}

std::optional<int> HeadlessShell::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

}
