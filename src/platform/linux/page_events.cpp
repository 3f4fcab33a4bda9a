#include "platform/linux/page_events.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace qm::platform::linux_shell {

namespace {

// Always the same text, so the page's engine finds it compiled already.
constexpr const char* deliver_body
    = "const bridge = globalThis.__quillmoss; if (bridge) bridge.deliver(JSON.parse(events));";

}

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
    // One call of the same function body per batch, the events passed to it as JSON text: the
    // page compiles the body once and keeps it, and runs the listeners in the order sent.
    std::string batch = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            batch += ',';
        batch += entries[i];
    }
    batch += ']';
    // A GVariant string must be UTF-8; our JSON writer already replaces what is not.
    if (!g_utf8_validate_len(batch.data(), batch.size(), nullptr)) {
        gchar* valid = g_utf8_make_valid(batch.data(), gssize(batch.size()));
        batch = valid;
        g_free(valid);
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "events", g_variant_new_string(batch.c_str()));
    GVariant* argument = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        view, deliver_body, -1, argument, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(argument);
}

}
