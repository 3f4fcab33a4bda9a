/*
 * Page commands over agent approval, each answering JSON text and reaching the AgentsTable only
 * through the agents state's locked call. list_agents merges the stored records with the clients
 * detected in the home folder, and runs that detection through the runtime's offload when a
 * runtime exists. resolve_agent and set_agent_approval upsert one record and then ask for a tray
 * menu refresh. resolve_brain_provider first sets the brain provider under the brain lock; when
 * approved, it then connects the client and records its approval through offload before refreshing
 * the menu.
 */
#include "mcp/agent_commands.h"

#include "brain/agent_provider.h"
#include "brain/brain_hooks.h"
#include "brain/brain_options.h"
#include "mcp/agents_state.h"
#include "mcp/client_detection.h"
#include "platform/folders.h"
#include "support/json.h"
#include "support/runtime.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace qm::mcp {

namespace {

std::vector<std::string> detect_at_home()
{
    auto home = platform::home_folder();
    // A home folder that cannot be found yields no detected clients rather than an error, so the
    // list still shows the stored records.
    return home.is_error() ? std::vector<std::string> {} : detect_clients(home.value());
}

void refresh_menu(const std::shared_ptr<AgentsState>& state)
{
    // A missing state or an unset hook skips the refresh without an error.
    if (state && state->refresh_tray_menu)
        state->refresh_tray_menu();
}

}

boost::asio::awaitable<Result<std::string>> list_agents(const AppHandle& app)
{
    std::vector<AgentListEntry> entries;
    // The records are copied out while the lock is held and returned by value, so no lock is held
    // across the co_await below. Without the agents state the list holds only detected clients.
    if (auto state = app.states->try_get<AgentsState>())
        entries = state->table.with_locked(
            [](const AgentsTable& table) { return list_agent_records(table); });
    std::vector<std::string> installed;
    if (app.runtime)
        installed = co_await app.runtime->offload(detect_at_home);
    else
        installed = detect_at_home();
    // An installed client that already has a record keeps its stored decision; any other is
    // appended as pending. For example, records [Codex, true, false] plus installed [Claude Code,
    // Codex] adds only [Claude Code, false, false].
    for (auto& name : installed) {
        bool listed = std::any_of(
            entries.begin(), entries.end(), [&](const auto& entry) { return entry.name == name; });
        if (!listed)
            entries.push_back({ std::move(name), false, false });
    }
    // Sorted again because the appended entries break the name order that list_agent_records
    // produced.
    std::sort(entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.name < b.name; });

    json::Sorted list = json::Sorted::array();
    // Each entry becomes a three-element array, not an object.
    for (const auto& entry : entries)
        list.push_back(json::Sorted::array({ entry.name, entry.approved, entry.denied }));
    co_return json::write_compact(list);
}

Result<std::string> resolve_agent(const AppHandle& app, std::string name, bool approved)
{
    auto state = app.states->try_get<AgentsState>();
    if (!state)
        return Error("the program is still starting: the agents state is not ready");
    state->table.with_locked(
        [&](AgentsTable& table) { upsert_agent_record(table, name, approved); });
    refresh_menu(state);
    // The JSON text null.
    return std::string("null");
}

Result<std::string> set_agent_approval(const AppHandle& app, std::string name, bool approved)
{
    auto state = app.states->try_get<AgentsState>();
    if (state)
        state->table.with_locked(
            [&](AgentsTable& table) { upsert_agent_record(table, name, approved); });
    // The tray menu is reached through the agents state's hook, so without the state nothing is
    // refreshed. That never happens in the program: the setup step registers the state before
    // the shell hands over any page call, and the tray menu itself comes later still.
    refresh_menu(state);
    return std::string("null");
}

boost::asio::awaitable<Result<std::string>> resolve_brain_provider(
    const AppHandle& app, std::string agent_id, std::string agent_name, bool approved)
{
    auto registered = brain::registered_brain(app);
    if (registered.is_error())
        co_return registered.release_error();
    auto state = registered.release_value();
    auto agents = app.states->try_get<AgentsState>();
    if (!agents)
        co_return Error("the program is still starting: the agents are not ready");
    auto& runtime = *app.runtime;

    // A denial leaves the choice empty, so set_agent_provider receives no agent.
    std::optional<std::string> chosen;
    if (approved)
        chosen = agent_id;
    auto job = [&state = *state, &chosen] { brain::set_agent_provider(state, chosen); };
    co_await brain::with_brain_lock(runtime, *state, std::move(job));
    // A denial ends here: no connection is attempted and no agent record is written.
    if (!approved) {
        brain::refresh_tray_menu(app);
        co_return std::string("false");
    }

    auto home = platform::home_folder();
    if (home.is_error())
        co_return home.release_error();
    // A failed connection still records the agent as approved below; only the answer changes.
    auto connecting = brain::connect_client_async(app, home.release_value(), agent_id);
    bool connected = co_await std::move(connecting);
    // The record is keyed by agent_name, not agent_id.
    auto record = [&agents = *agents, &agent_name] {
        agents.table.with_locked(
            [&](AgentsTable& table) { upsert_agent_record(table, agent_name, true); });
    };
    // upsert_agent_record rewrites agents.json, so this step runs through offload.
    co_await runtime.offload(std::move(record));
    brain::refresh_tray_menu(app);
    co_return std::string(connected ? "true" : "false");
}

}
