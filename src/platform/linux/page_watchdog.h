#pragma once

// Keeps a window's page alive. The page's web process is asked a trivial question now and then:
// one that hangs (it has, inside the media stack) or dies would otherwise leave the window empty
// for good. A hung process is ended; an ended one has its page loaded again, at most five times an
// hour. Questions are asked only once the page is committed (before that a web process starting on
// a loaded machine can be slow without being stuck), and not while the window is off screen: a
// hidden page shows nothing to freeze, and each question wakes both processes.

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

class PageWatchdog {
public:
    // `load_again` loads the window's page anew after its web process has ended. Main thread, as
    // every call here.
    PageWatchdog(WebKitWebView*, std::string window_label, std::function<void()> load_again);
    ~PageWatchdog();
    PageWatchdog(const PageWatchdog&) = delete;
    PageWatchdog& operator=(const PageWatchdog&) = delete;

    // The window came on screen (true) or left it.
    void set_shown(bool);

private:
    struct Question {
        bool page_committed { false };
        gint64 asked_at { 0 };
    };

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_web_process_terminated(
        WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static gboolean on_tick(gpointer);
    void ask();
    void load_again(const char* why);

    WebKitWebView* m_view;
    std::string m_label;
    std::function<void()> m_load_again;
    // The answer may come after the window is gone: it holds the question, not the watchdog.
    std::shared_ptr<Question> m_question;
    guint m_timer { 0 };
    std::vector<gint64> m_loads_again;
};

}
