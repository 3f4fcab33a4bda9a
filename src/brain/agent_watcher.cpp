/*
 * Runs a repeating pass that detects agent programs, connects newly found ones and may adopt one
 * as the brain. Each pass takes a snapshot under the brain lock and compares the detected ids with
 * the set kept from earlier passes. Only when they differ does it connect the new ids one after
 * another, send the options event and refresh the menu. Adoption first reads the snapshot, then
 * checks again under the lock before it writes the configuration.
 */
#include "brain/agent_watcher.h"

#include "brain/agent_provider.h"
#include "brain/brain_hooks.h"
#include "brain/brain_options.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <optional>

namespace qm::brain {

namespace {

// A fresh configuration that nobody has chosen a brain for yet.
bool adoption_applies(const BrainConfig& config)
{
    return config.provider == "auto" && !config.preferred_agent && !config.onboarding_done;
}

}

boost::asio::awaitable<void> AgentWatcher::cycle()
{
    auto brain = registered_brain(m_app);
    if (brain.is_error())
        co_return;
    auto state = brain.release_value();
    auto snapshot_task = snapshot_with_agents(m_app, *state);
    auto snapshot = co_await std::move(snapshot_task);
    const auto& agents = snapshot.agents;

    std::set<std::string> detected;
    for (const auto& agent : agents)
        detected.insert(agent.id);
    // The kept set starts empty, so the first pass that sees any program treats all of them as
    // new. A removal alone (known {codex, hermes}, detected {codex}) connects nothing but still
    // updates the set and notifies.
    if (detected != m_known) {
        for (const auto& agent : agents) {
            if (m_known.contains(agent.id))
                continue;
            auto connecting = connect_client_async(m_app, m_home, agent.id);
            (void)co_await std::move(connecting);
        }
        m_known = std::move(detected);
        emit_brain_options_changed(*m_app.shell);
        refresh_tray_menu(m_app);
    }

    if (!adoption_applies(snapshot.config) || agents.empty())
        co_return;
    // The program adopted is the first in detection order.
    const auto& first = agents.front();
    // Asked again under the lock: a choice the user made since detection is never overridden.
    auto job = [&state = *state, &first] {
        if (!adoption_applies(state.config))
            return false;
        set_agent_provider(state, first.id);
        return true;
    };
    bool adopted = co_await with_brain_lock(*m_app.runtime, *state, std::move(job));
    if (!adopted)
        co_return;
    platform::say_line(
        *m_app.shell, "找到 " + first.label + " 啦，已经自动接成我的大脑～", "happy");
    emit_brain_options_changed(*m_app.shell);
    refresh_tray_menu(m_app);
}

boost::asio::awaitable<void> agent_watch_loop(AppHandle app, std::filesystem::path home)
{
    AgentWatcher watcher(app, std::move(home));
    co_await Runtime::sleep_for(agent_watch_first_wait);
    for (;;) {
        co_await watcher.cycle();
        co_await Runtime::sleep_for(agent_watch_period);
    }
}

}
