#pragma once

// The GTK 3 and WebKitGTK shell. Widgets, webviews, the tray and menus belong to the main thread;
// the public methods of Shell carry their work there (see platform/shell.h). The shell owns its
// windows (linux_window.h), resolves the program's `Window` handles to them on the main thread and
// frees each one once it has closed.

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_events.h"
#include "platform/shell.h"

#include <chrono>
#include <cstdint>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

class LinuxWindow;
class TrayIcons;

class LinuxShell final : public Shell {
public:
    LinuxShell(ShellConfig, CommandHandler, ShellOptions);
    // Main thread. What the shell posted to the loop and is still queued then does nothing: the
    // work given to run_on_main too.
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
    // Page calls wait until the media registry's builder has ended (see media_registry.h), at
    // most `limit`.
    void wait_for_media_registry(std::chrono::milliseconds limit);
    void close_all_windows();
    int exit_code() const { return m_exit_code; }
    const ShellConfig& config() const { return m_config; }
    const ShellOptions& options() const { return m_options; }
    WebKitWebContext* web_context();
    // The window that a page message came from answers it here.
    void handle_page_message(
        LinuxWindow&, const std::string& message, WebKitScriptMessageReply*, JSCContext*);
    // Sends an event to one window only (its moves). Any thread.
    void emit_to(std::string_view label, std::string_view event, std::string payload_json);
    std::vector<Monitor> monitors_now() const;
    std::optional<Monitor> primary_now() const;
    // Open windows only: nothing for one that has closed.
    LinuxWindow* open_window(std::uint64_t id) const;
    LinuxWindow* open_window(std::string_view label) const;
    // The open window that holds the keyboard, if one of ours does.
    LinuxWindow* active_window() const;
    // A window that has closed is freed from the loop, once the signal it closed in has returned.
    void free_when_idle(std::uint64_t id);
    // How many windows the shell holds, open or closed and not yet freed.
    std::size_t windows_held() const { return m_windows.size(); }

private:
    struct PendingCall {
        std::uint64_t window_id;
        std::string message;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    std::vector<LinuxWindow*> open_windows() const;
    // Page calls wait while the setup step runs and while the media registry is being built.
    bool calls_held() const { return !m_setup_done || !m_media_registry_ready; }
    void release_pending_calls();
    void media_registry_ready();
    Result<Window> create_window_now(const WindowSpec&);
    void deliver_events();

    ShellConfig m_config;
    CommandHandler m_handler;
    ShellOptions m_options;
    GObjectPtr<WebKitWebContext> m_context;
    bool m_setup_done { false };
    bool m_media_registry_ready { true };
    std::vector<PendingCall> m_pending_calls;
    int m_exit_code { 0 };
    bool m_exit_requested { false };

    // By id, which grows: the map's order is the order the windows were made in.
    std::map<std::uint64_t, std::unique_ptr<LinuxWindow>> m_windows;
    std::uint64_t m_last_window_id { 0 };

    PageEventQueue m_events;
    std::unique_ptr<TrayIcons> m_trays;
    GObjectPtr<GtkWidget> m_popup;

    std::mutex m_started_again_mutex;
    std::function<void()> m_on_started_again;

    // Last, so that it goes first.
    Liveness m_liveness;
};

}
