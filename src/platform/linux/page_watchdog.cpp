/*
 * Keeps a window's page responsive by polling it from a main-loop timer that runs only while the
 * window is shown. Every five seconds, once a page has committed, ask() has the web process
 * evaluate "0"; if that answer is still outstanding 30 s later, the process is terminated.
 * Termination of any kind reaches load_again(), which caps reloads over a sliding hour, resets the
 * question state and calls the caller's reload. The question state sits behind a shared_ptr, so an
 * answer that arrives after the watchdog is destroyed writes only to the Question.
 */
#include "platform/linux/page_watchdog.h"

#include <cstdio>
#include <utility>

namespace qm::platform::linux_shell {

namespace {

// How often the page is asked, how long it may take to answer, and how many fresh starts of its
// web process an hour allows before the window is left as it is.
constexpr guint interval_s = 5;
// Microseconds, to compare with g_get_monotonic_time(). With ticks every 5 s, an overdue answer is
// noticed at the first tick at or after 30 s, so between 30 and 35 s after asking.
constexpr gint64 answer_limit_us = gint64(30) * G_USEC_PER_SEC;
constexpr gint64 loads_window_us = gint64(3600) * G_USEC_PER_SEC;
constexpr std::size_t loads_allowed = 5;

}

// Starts with no question pending and the page not yet committed, so nothing is asked until the
// first commit.
PageWatchdog::PageWatchdog(
    WebKitWebView* view, std::string window_label, std::function<void()> load_again)
    : m_view(view)
    , m_label(std::move(window_label))
    , m_load_again(std::move(load_again))
    , m_question(std::make_shared<Question>())
{
    // Both handlers get `this` as data; the destructor disconnects by that same pointer.
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // A view already on screen starts the timer now; otherwise it waits for set_shown(true).
    if (gtk_widget_get_mapped(GTK_WIDGET(m_view)))
        set_shown(true);
}

PageWatchdog::~PageWatchdog()
{
    // Removing the timer first means on_tick never runs on a destroyed watchdog.
    set_shown(false);
    g_signal_handlers_disconnect_by_data(m_view, this);
}

void PageWatchdog::set_shown(bool shown)
{
    // The m_timer check makes repeated calls with the same value harmless; std::exchange zeroes
    // m_timer so the source is removed only once.
    if (shown && !m_timer)
        m_timer = g_timeout_add_seconds(interval_s, on_tick, this);
    else if (!shown && m_timer)
        g_source_remove(std::exchange(m_timer, 0));
}

gboolean PageWatchdog::on_tick(gpointer data)
{
    static_cast<PageWatchdog*>(data)->ask();
    return G_SOURCE_CONTINUE;
}

void PageWatchdog::ask()
{
    auto& question = *m_question;
    // Also false right after a reload, until the new page commits.
    if (!question.page_committed)
        return;
    auto now = g_get_monotonic_time();
    // A nonzero asked_at means one question is outstanding; no second one is asked until it
    // clears.
    if (question.asked_at) {
        if (now - question.asked_at >= answer_limit_us) {
            // Cleared so later ticks do not terminate the process again before the reload resets
            // the state.
            question.asked_at = 0;
            std::fprintf(stderr,
                "[watchdog] the %s page has not answered for %lld s; starting its web process "
                "again\n",
                m_label.c_str(), (long long)(answer_limit_us / G_USEC_PER_SEC));
            // Ends in web-process-terminated, which loads the page again.
            webkit_web_view_terminate_web_process(m_view);
        }
        return;
    }
    question.asked_at = now;
    // The callback gets a heap copy of the shared_ptr, which keeps the Question alive even if the
    // watchdog is gone.
    webkit_web_view_evaluate_javascript(
        m_view, "0", -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Owning the copy frees it exactly once, when the answer arrives.
            std::unique_ptr<std::shared_ptr<Question>> question(
                static_cast<std::shared_ptr<Question>*>(data));
            if (auto* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            // Answered, or failed because the process went away: either way no longer waiting
            // on this question.
            (*question)->asked_at = 0;
        },
        new std::shared_ptr<Question>(m_question));
}

void PageWatchdog::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<PageWatchdog*>(data)->m_question->page_committed = true;
}

void PageWatchdog::on_web_process_terminated(
    WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* self = static_cast<PageWatchdog*>(data);
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        self->load_again("ended unexpectedly");
        break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        self->load_again("went over its memory limit");
        break;
    default:
        self->load_again("was ended");
        break;
    }
}

void PageWatchdog::load_again(const char* why)
{
    auto now = g_get_monotonic_time();
    // Sliding hour. Reloads at minutes 0, 10, 20, 30 and 40 leave five entries at minute 50, so
    // that reload is refused; at minute 61 the first entry drops, four remain, and the reload goes
    // ahead. Refused reloads are not recorded.
    std::erase_if(m_loads_again, [now](gint64 at) { return now - at >= loads_window_us; });
    if (m_loads_again.size() >= loads_allowed) {
        std::fprintf(stderr,
            "[watchdog] the %s page's web process %s; it was started again %zu times this hour, "
            "so the window stays empty until the next start\n",
            m_label.c_str(), why, m_loads_again.size());
        return;
    }
    m_loads_again.push_back(now);
    *m_question = {};
    std::fprintf(stderr, "[watchdog] the %s page's web process %s; loading the page again\n",
        m_label.c_str(), why);
    m_load_again();
}

}
