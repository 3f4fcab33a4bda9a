#pragma once

// Events on their way to the pages. Any thread sends; the main thread hands each page the events
// meant for it in the order sent, in one call per batch.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

struct PageEvent {
    // The label of the one window it is for; empty for every window.
    std::string target;
    std::string name;
    // JSON text; empty stands for null.
    std::string payload;
};

// The events sent and not yet delivered. Any thread.
class PageEventQueue {
public:
    // True when the queue was waiting for nothing before: the caller then has the main thread
    // deliver what the queue holds.
    bool push(PageEvent);
    std::deque<PageEvent> take();

private:
    std::mutex m_mutex;
    std::deque<PageEvent> m_events;
    bool m_delivery_asked { false };
};

// One page's side of delivery. While the page loads its listeners do not exist yet, so events are
// held and handed over once it has loaded. Main thread.
class PageInbox {
public:
    // Each event of the batch meant for the window labelled so, as the page takes it:
    // "[name,payload]".
    static std::vector<std::string> entries_for(
        const std::deque<PageEvent>&, std::string_view window_label);

    void page_loading();
    void page_loaded(WebKitWebView*);
    void deliver(WebKitWebView*, std::vector<std::string> entries);

private:
    // A page that never finishes loading must not hold events without end.
    static constexpr std::size_t held_kept = 256;

    bool m_loaded { false };
    std::deque<std::string> m_held;
};

}
