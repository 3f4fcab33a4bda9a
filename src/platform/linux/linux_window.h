#pragma once

// One window of the GTK shell: a GtkWindow holding a WebKitWebView that shows one of the embedded
// pages. The shell owns it and frees it once it has closed; the rest of the program holds `Window`
// handles, which the shell resolves. Main thread only.

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/keyboard_handback.h"
#include "platform/linux/page_events.h"
#include "platform/linux/page_watchdog.h"
#include "platform/linux/window_drag.h"
#include "platform/shell.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

class LinuxShell;

inline std::int32_t to_physical(double logical, double scale)
{
    return std::int32_t(std::lround(logical * scale));
}

class LinuxWindow final : public NativeWindow {
public:
    LinuxWindow(LinuxShell&, std::uint64_t id, WindowSpec);
    // Takes its widgets down with it when they are still up.
    ~LinuxWindow() override;
    LinuxWindow(const LinuxWindow&) = delete;
    LinuxWindow& operator=(const LinuxWindow&) = delete;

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
    void build(InitialShow);
    void finish_initial_show();

    bool closed() const { return m_closed; }
    WebKitWebView* web_view() const { return m_view; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(m_window); }
    GdkWindow* gdk_window() const;
    // Holds the keyboard.
    bool active() const;
    bool visible_now() const;
    double scale_factor() const;
    Result<void> set_size_logical(std::uint32_t width, std::uint32_t height);
    Result<void> start_dragging();
    // Tells the page and the move handler where the window stands, when it has moved since.
    void report_position();
    // Hands the page its events, each "[name,payload]" in the order sent.
    void deliver(std::vector<std::string> entries);

    enum class Closing {
        // The window goes: hidden now, its widgets destroyed and itself freed from the loop.
        Window,
        // The program ends: the closing handler runs and everything stays as it is.
        Program,
    };
    // Runs the closing handler, once.
    void close_now(Closing);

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
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

    Point position_now() const;
    Size size_now() const;
    void load_page_again();
    void disconnect_signals();

    LinuxShell& m_shell;
    std::uint64_t m_id;
    WindowSpec m_spec;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    GObjectPtr<WebKitUserContentManager> m_content;
    bool m_closed { false };
    bool m_show_pending { false };
    std::optional<Point> m_last_reported;
    std::unique_ptr<PageWatchdog> m_watchdog;
    PageInbox m_inbox;
    WindowDrag m_drag;
    KeyboardHandBack m_keyboard;

    std::function<void(Point)> m_on_moved;
    std::function<void()> m_on_closing;
    std::function<void(bool)> m_on_shown;
};

}
