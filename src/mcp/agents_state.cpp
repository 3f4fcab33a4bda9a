#include "mcp/agents_state.h"

#include "mcp/client_detection.h"
#include "platform/events.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/json.h"
#include "support/runtime.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qm::mcp {

namespace fs = std::filesystem;

std::string serialize_agents(const std::unordered_map<std::string, AgentRecord>& agents)
{
    json::Ordered root = json::Ordered::object();
    for (const auto& [name, record] : agents) {
        json::Ordered entry = json::Ordered::object();
        entry["approved"] = record.approved;
        entry["denied"] = record.denied;
        entry["first_seen"] = record.first_seen;
        root[name] = std::move(entry);
    }
    return json::write_pretty(root);
}

Result<std::unordered_map<std::string, AgentRecord>> parse_agents(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    const auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    std::unordered_map<std::string, AgentRecord> agents;
    for (const auto& [name, node] : root.items()) {
        auto pointer = json::child_pointer("", name);
        TRY(decoder.expect_object(node, pointer));
        AgentRecord record;
        for (std::string_view key : { "approved", "denied", "first_seen" }) {
            if (!node.contains(key))
                return decoder.at(node, pointer, "missing key \"" + std::string(key) + "\"");
        }
        record.approved = TRY(decoder.boolean(node.at("approved"), json::child_pointer(pointer, "approved")));
        record.denied = TRY(decoder.boolean(node.at("denied"), json::child_pointer(pointer, "denied")));
        record.first_seen = TRY(decoder.u64(node.at("first_seen"), json::child_pointer(pointer, "first_seen")));
        agents.emplace(name, record);
    }
    return agents;
}

std::unordered_map<std::string, AgentRecord> read_agents(const fs::path& data_folder)
{
    auto path = data_folder / agents_file_name;
    auto text = files::read_if_exists(path);
    if (!text.is_error() && !text.value())
        return {};
    if (!text.is_error()) {
        auto agents = parse_agents(*text.value());
        if (!agents.is_error())
            return agents.release_value();
    }
    (void)files::move_aside_unreadable(path);
    return {};
}

void save_agents(const AgentsState& state)
{
    (void)files::write_atomically(state.path, serialize_agents(state.agents));
}

void upsert_agent_record(AgentsState& state, std::string_view name, bool approved)
{
    auto& record = state.agents[std::string(name)];
    record.approved = approved;
    record.denied = !approved;
    if (record.first_seen == 0)
        record.first_seen = clock::now_or_zero();
    state.announced_agents.erase(std::string(name));
    save_agents(state);
}

AgentStatus agent_status(const AgentsState& state, std::string_view name)
{
    auto found = state.agents.find(std::string(name));
    if (found == state.agents.end())
        return {};
    return { found->second.approved, found->second.denied };
}

std::vector<AgentListEntry> list_agent_records(const AgentsState& state)
{
    std::vector<AgentListEntry> entries;
    for (const auto& [name, record] : state.agents) {
        if (name != "local")
            entries.push_back({ name, record.approved, record.denied });
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

AgentRequest register_agent_request(AgentsState& state, std::string_view name)
{
    std::string key(name);
    auto found = state.agents.find(key);
    if (found == state.agents.end()) {
        auto pending = std::count_if(state.agents.begin(), state.agents.end(),
            [](const auto& entry) { return !entry.second.approved && !entry.second.denied; });
        if (static_cast<std::size_t>(pending) >= max_pending_records)
            return AgentRequest::Refused;
        found = state.agents.emplace(key, AgentRecord { false, false, clock::now_or_zero() }).first;
        save_agents(state);
    }
    if (found->second.approved || found->second.denied)
        return AgentRequest::Quiet;
    return state.announced_agents.insert(key).second ? AgentRequest::Announce : AgentRequest::Quiet;
}

void store_session(AgentsState& state, std::string session_id, std::string client_name)
{
    while (state.session_order.size() >= max_sessions) {
        state.mcp_sessions.erase(state.session_order.front());
        state.session_order.pop_front();
    }
    state.session_order.push_back(session_id);
    state.mcp_sessions.insert_or_assign(std::move(session_id), std::move(client_name));
}

void approve_detected_clients(AgentsState& state, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        if (!agent_status(state, name).denied)
            upsert_agent_record(state, name, true);
    }
}

void emit_agent_request(const AppHandle& app, std::string_view name)
{
    if (app.shell)
        platform::emit_event(*app.shell, platform::events::agent_request, json::Sorted(std::string(name)));
}

void register_agents_state(const AppHandle& app, const fs::path& data_folder, const fs::path& home_folder,
    std::function<void()> refresh_tray_menu)
{
    auto state = std::make_shared<AgentsState>(data_folder / agents_file_name, read_agents(data_folder));
    state->refresh_tray_menu = std::move(refresh_tray_menu);
    app.states->manage(state);

    // Detection may run `claude --version`, which can take seconds: it runs on the blocking pool
    // and the endpoint waits for the gate, so a detected client is never asked to wait for
    // approval in the meantime.
    auto detect_and_approve = [state, home_folder] {
        try {
            auto names = detect_clients(home_folder);
            std::lock_guard lock(state->mutex);
            approve_detected_clients(*state, names);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[mcp] detecting the installed clients failed: %s\n", error.what());
        }
        if (state->refresh_tray_menu)
            state->refresh_tray_menu();
        // Opened whatever happened: the endpoint must never wait for good.
        state->startup.open();
    };
    if (app.runtime) {
        app.runtime->spawn_blocking(std::move(detect_and_approve));
    } else {
        detect_and_approve();
    }
}

}
