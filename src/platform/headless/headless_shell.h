#pragma once

// An in-memory shell: windows are records, monitors are given by the test, events and tray menus
// are kept for inspection, and the main loop is whichever thread calls run() or drain().

#include "platform/shell.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace qm::platform::headless {

// A window record. Its methods may be called from any thread; the shell runs a handle's calls at
// once on the calling thread.
class HeadlessWindow final : public NativeWindow {
public:
    HeadlessWindow(Shell&, WindowSpec spec, std::uint64_t id);

    const std::string& label() const { return m_spec.label; }
    std::uint64_t id() const { return m_id; }
    // A test holds the record and passes it on wherever the program takes a handle.
    operator Window() const { return Window(m_shell, m_spec.label, m_id); }
    Result<Point> outer_position() override;
    Result<Size> outer_size() override;
    Result<void> set_position(Point) override;
    Result<bool> is_visible() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> set_always_on_top(bool) override;
    Result<void> set_ignore_cursor_events(bool) override;
    Result<void> set_input_area(WindowArea) override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<void> close() override;
    void on_moved(std::function<void(Point)>) override;
    void on_closing(std::function<void()>) override;
    void on_shown(std::function<void(bool)>) override;

    const WindowSpec& spec() const { return m_spec; }
    bool focused() const;
    bool always_on_top() const;
    bool ignores_cursor_events() const;
    bool closed() const;
    // Moves the window as the user would, calling the move handler.
    void simulate_move(Point);

    // Set by the shell: where current_monitor() looks.
    std::function<std::vector<Monitor>()> monitors_source;

private:
    mutable std::mutex m_mutex;
    Shell& m_shell;
    WindowSpec m_spec;
    std::uint64_t m_id;
    Point m_position;
    bool m_visible;
    bool m_focused { false };
    bool m_always_on_top;
    bool m_ignore_cursor { false };
    bool m_closed { false };
    std::function<void(Point)> m_on_moved;
    std::function<void()> m_on_closing;
    std::function<void(bool)> m_on_shown;

    void set_visible(bool);
};

struct SentEvent {
    std::string name;
    std::string payload;
};

// What a page call answered.
struct Answer {
    bool ok { false };
    // JSON text when ok, else the error text.
    std::string text;
};

class HeadlessShell final : public Shell {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    std::optional<Window> window(std::string_view label) override;
    Result<Window> create_window(const WindowSpec&) override;
    Result<void> with_window(const Window&, const std::function<void(NativeWindow&)>&) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<void> create_tray(TraySpec) override;
    Result<void> set_tray_menu(std::string_view tray_id, Menu) override;
    Result<void> popup_menu(std::string_view window_label, Menu, MenuHandler) override;
    void emit(std::string_view event, std::string payload_json) override;
    void run_on_main(std::function<void()>) override;
    bool request_exit(int code) override;
    void on_started_again(std::function<void()>) override;

    // The program started again while this one runs, as its handler hears it (on this thread).
    void start_again();
    // Closes every window, as the program does when it ends.
    void close_all_windows();
    // Creates the declared windows, runs the setup step and then the main loop on this thread
    // until an exit is requested. Returns the process exit code the program would end with;
    // a failed setup prints "Failed to setup app: {}" and returns 101.
    int run(const ShellConfig&, const SetupStep&, CommandHandler);
    // Runs the setup step without a loop; the test then drives the main queue with drain().
    Result<void> start(const ShellConfig&, const SetupStep&, CommandHandler);
    // Runs everything queued for the main thread, on the calling thread.
    void drain();

    // A page call as the page would make it; waits for the answer. Must not be called on the
    // thread that drains the main queue while a command needs it.
    Answer call(
        std::string_view command, std::string arguments = "{}", std::string window_label = "pet");

    void set_monitors(std::vector<Monitor>, std::optional<std::size_t> primary_index = 0);
    void fail_monitor_queries(bool);
    std::vector<SentEvent> events() const;
    std::vector<SentEvent> events_named(std::string_view name) const;
    void clear_events();
    std::optional<TraySpec> tray(std::string_view id) const;
    std::optional<Menu> last_popup() const;
    // The open window with this label, for a test to look at. A closed window stays (and its
    // pointer good) until a new window takes its label.
    HeadlessWindow* headless_window(std::string_view label);
    std::optional<int> exit_code() const;

private:
    std::vector<Monitor> monitor_list() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_queue_changed;
    std::deque<std::function<void()>> m_main_queue;
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> m_windows;
    std::uint64_t m_last_window_id { 0 };
    std::vector<Monitor> m_monitors;
    std::optional<std::size_t> m_primary;
    bool m_fail_monitors { false };
    std::vector<SentEvent> m_events;
    std::map<std::string, TraySpec, std::less<>> m_trays;
    std::optional<Menu> m_last_popup;
    CommandHandler m_command_handler;
    std::optional<int> m_exit_code;
    std::function<void()> m_on_started_again;
};

}
