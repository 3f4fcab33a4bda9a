#include "platform/linux/page_events.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace qm::platform::linux_shell {

bool PageEventQueue::push(PageEvent event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    return !std::exchange(m_delivery_asked, true);
}

std::deque<PageEvent> PageEventQueue::take()
{
    std::lock_guard lock(m_mutex);
    m_delivery_asked = false;
    return std::exchange(m_events, {});
}

std::vector<std::string> PageInbox::entries_for(
    const std::deque<PageEvent>& events, std::string_view window_label)
{
    std::vector<std::string> entries;
    for (auto& event : events) {
        if (!event.target.empty() && event.target != window_label)
            continue;
        entries.push_back('[' + nlohmann::json(event.name).dump() + ','
            + (event.payload.empty() ? std::string("null") : event.payload) + ']');
    }
    return entries;
}

void PageInbox::page_loading() { m_loaded = false; }

void PageInbox::page_loaded(WebKitWebView* view)
{
    m_loaded = true;
    std::vector<std::string> held(
        std::make_move_iterator(m_held.begin()), std::make_move_iterator(m_held.end()));
    m_held.clear();
    deliver(view, std::move(held));
}

void PageInbox::deliver(WebKitWebView* view, std::vector<std::string> entries)
{
    if (entries.empty() || !view)
        return;
    if (!m_loaded) {
        for (auto& entry : entries)
            m_held.push_back(std::move(entry));
        while (m_held.size() > held_kept)
            m_held.pop_front();
        return;
    }
    // One script per batch: the page runs the listeners in the order sent.
    std::string script = "globalThis.__quillmoss&&globalThis.__quillmoss.deliver([";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            script += ',';
        script += entries[i];
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
