#pragma once

// The GTK 3 and WebKitGTK shell. Widgets, webviews, the tray and menus belong to the main thread;
// the public methods carry their work there (see platform/shell.h).

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/linux_shell.h"
#include "platform/shell.h"

#include <atomic>
#include <deque>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

typedef struct _AppIndicator AppIndicator;

namespace qm::platform::linux_shell {

class LinuxShell;

class LinuxWindow final : public NativeWindow {
public:
    LinuxWindow(LinuxShell&, std::uint64_t id, WindowSpec);
    ~LinuxWindow() override;

    std::uint64_t id() const { return m_id; }
    const std::string& label() const { return m_spec.label; }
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

    enum class InitialShow {
        Now,
        // The declared windows appear once the setup step has placed them.
        AfterSetup,
    };

    // Main thread only, from here on.
    void build(InitialShow);
    void finish_initial_show();
    bool closed() const { return m_closed; }
    WebKitWebView* web_view() const { return m_view; }
    double scale_factor() const;
    Point position_now() const;
    Size size_now() const;
    Result<void> set_size_logical(std::uint32_t width, std::uint32_t height);
    Result<void> start_dragging();
    // Hands the page events, each "[name,payload]" in the order sent. While the page loads its
    // listeners do not exist yet, so they are held and handed over once it has loaded.
    void deliver(std::vector<std::string> events);
    // Runs the closing handler (once) and, unless the program is ending, destroys the window.
    void close_now(bool destroy);
    GdkWindow* gdk_window() const;
    bool active() const;

private:
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer);
    static void on_realize(GtkWidget*, gpointer);
    static void on_map_changed(GtkWidget*, gpointer);
    static gboolean on_script_message(
        WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_web_process_terminated(
        WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

    void report_position();
    void watch_page();
    void start_page_timer();
    void stop_watching_page();
    void reload_page(const char* why);
    void release_after_move(int root_x, int root_y);
    // Before this window takes the keyboard: which of ours holds it now (m_focus_from).
    void note_keyboard_holder();

    LinuxShell& m_shell;
    std::uint64_t m_id;
    WindowSpec m_spec;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    GObjectPtr<WebKitUserContentManager> m_content;
    // Read by other threads looking windows up by label.
    std::atomic<bool> m_closed { false };
    bool m_show_pending { false };
    std::optional<Point> m_last_reported;
    // The press that a page's startDragging follows, and the last release, which on a busy
    // machine may come before the page's ask is served.
    struct Press {
        guint button { 1 };
        gint root_x { 0 };
        gint root_y { 0 };
        guint32 time { 0 };
    };
    std::optional<Press> m_last_press;
    std::optional<Press> m_last_release;
    // Our window that held the keyboard when this one was made or brought forward. Closed while
    // it holds the keyboard, this one hands it back there: the window manager's own fallback
    // skips windows kept off the taskbar, as the pet's is.
    std::string m_focus_from;

    // The page's web process is asked a trivial question now and then: one that hangs (it has,
    // inside the media stack) or dies would otherwise leave the window empty for good.
    // Questions are asked only once the page is committed: before that a web process starting on
    // a loaded machine can be slow without being stuck. Nor while the window is off screen: a
    // hidden page shows nothing to freeze, and each question wakes both processes.
    struct PageWatch {
        bool loaded { false };
        gint64 asked_at { 0 };
    };
    std::shared_ptr<PageWatch> m_page_watch;
    // Whether the page has loaded (its scripts ran); events held until then.
    bool m_page_loaded { false };
    std::deque<std::string> m_held_events;
    guint m_page_watch_timer { 0 };
    std::vector<gint64> m_reloads;

    mutable std::mutex m_handlers_mutex;
    std::function<void(Point)> m_on_moved;
    std::function<void()> m_on_closing;
    std::function<void(bool)> m_on_shown;
};

class LinuxShell final : public Shell {
public:
    LinuxShell(ShellConfig, CommandHandler, ShellOptions);
    ~LinuxShell() override;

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

    // Main thread only, from here on.
    // Another start of the program asked this one to come forward.
    void started_again();
    // Creates the declared windows and runs the setup step; false when the setup failed.
    bool start(const SetupStep&);
    void close_all_windows();
    int exit_code() const { return m_exit_code; }
    const ShellConfig& config() const { return m_config; }
    const ShellOptions& options() const { return m_options; }
    WebKitWebContext* web_context();
    // The window that a page message came from answers it here.
    void handle_page_message(
        LinuxWindow&, const std::string& message, WebKitScriptMessageReply*, JSCContext*);
    // Sends an event to one window only (its moves).
    void emit_to(std::string_view label, std::string_view event, std::string payload_json);
    std::vector<Monitor> monitors_now() const;
    LinuxWindow* window_now(std::string_view label) const;
    // The open window that holds the keyboard, if one of ours does.
    LinuxWindow* active_window_now() const;
    std::optional<Monitor> primary_now() const;
    std::string page_url(std::string_view page) const;
    bool navigation_allowed(std::string_view uri) const;

private:
    struct QueuedEvent {
        std::string target;
        std::string name;
        std::string payload;
    };
    struct PendingCall {
        std::string label;
        std::string message;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    struct Tray;

    std::vector<LinuxWindow*> open_windows() const;
    Result<Window> create_window_now(const WindowSpec&);
    void deliver_events();

    ShellConfig m_config;
    CommandHandler m_handler;
    ShellOptions m_options;
    GObjectPtr<WebKitWebContext> m_context;
    bool m_setup_done { false };
    std::vector<PendingCall> m_pending_calls;
    int m_exit_code { 0 };
    bool m_exit_requested { false };

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::unique_ptr<LinuxWindow>, std::less<>> m_windows;
    // Closed windows stay allocated: other threads may still hold their pointers.
    std::vector<std::unique_ptr<LinuxWindow>> m_closed_windows;
    std::uint64_t m_last_window_id { 0 };

    std::mutex m_events_mutex;
    std::deque<QueuedEvent> m_events;
    bool m_delivery_scheduled { false };

    std::map<std::string, std::unique_ptr<Tray>, std::less<>> m_trays;
    GObjectPtr<GtkWidget> m_popup;
    bool m_said_no_tray_host { false };
    std::string m_icon_folder;

    std::mutex m_started_again_mutex;
    std::function<void()> m_on_started_again;
};

}
