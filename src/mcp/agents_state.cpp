/*
 * Keeps the agent approval records and this run's MCP sessions in an AgentsTable, and stores the
 * records as agents.json. register_agents_state reads the file once; after that, each decision and
 * each newly recorded pending name rewrites the whole file. Sessions live in a map by id, and each
 * session holds an iterator to its node in exactly one of two lists, unused or used. That lets
 * use_session move a session between the lists in constant time, and lets store_session evict from
 * the list fronts when the table is full.
 */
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
        // Ordered keeps insertion order, so each record's keys are written in this order.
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
        // All three keys are checked before any value is read, so a missing key is reported by
        // name rather than as a failed read.
        for (std::string_view key : { "approved", "denied", "first_seen" }) {
            if (!node.contains(key))
                return decoder.at(node, pointer, "missing key \"" + std::string(key) + "\"");
        }
        record.approved
            = TRY(decoder.boolean(node.at("approved"), json::child_pointer(pointer, "approved")));
        record.denied
            = TRY(decoder.boolean(node.at("denied"), json::child_pointer(pointer, "denied")));
        record.first_seen
            = TRY(decoder.u64(node.at("first_seen"), json::child_pointer(pointer, "first_seen")));
        agents.emplace(name, record);
    }
    return agents;
}

std::unordered_map<std::string, AgentRecord> read_agents(const fs::path& data_folder)
{
    auto path = data_folder / agents_file_name;
    auto text = files::read_if_exists(path);
    // A missing file gives an empty table and is not moved aside; only a read error or a parse
    // failure reaches the move below.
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

void save_agents(const AgentsTable& state)
{
    (void)files::write_atomically(state.path, serialize_agents(state.agents));
}

void upsert_agent_record(AgentsTable& state, std::string_view name, bool approved)
{
    // The subscript creates a default record, with first_seen 0, for an unknown name, so the stamp
    // below applies to it.
    auto& record = state.agents[std::string(name)];
    record.approved = approved;
    // Both flags are set from the one decision, so a record is never approved and denied at once.
    record.denied = !approved;
    // If the clock yields 0, the stamp stays unset and a later upsert tries again.
    if (record.first_seen == 0)
        record.first_seen = clock::now_or_zero();
    // Once a name is decided, it no longer needs to count as announced.
    state.announced_agents.erase(std::string(name));
    save_agents(state);
}

AgentStatus agent_status(const AgentsTable& state, std::string_view name)
{
    auto found = state.agents.find(std::string(name));
    if (found == state.agents.end())
        return {};
    return { found->second.approved, found->second.denied };
}

std::vector<AgentListEntry> list_agent_records(const AgentsTable& state)
{
    std::vector<AgentListEntry> entries;
    for (const auto& [name, record] : state.agents) {
        // The "local" record is kept in the file but never listed.
        if (name != "local")
            entries.push_back({ name, record.approved, record.denied });
    }
    std::sort(entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

namespace {

bool is_pending(const AgentRecord& record) { return !record.approved && !record.denied; }

// Forgets the pending name asked about longest ago, if its grace is over, so that a name the user
// was never asked about can still reach the approval bar. False when every one is too recent.
bool expire_oldest_pending(AgentsTable& state, std::uint64_t now)
{
    auto oldest = state.agents.end();
    for (auto entry = state.agents.begin(); entry != state.agents.end(); ++entry) {
        // Ties on first_seen go to the smaller name, so the choice does not depend on the hash
        // map's order. For example, "a" and "b" both stamped at 100: "a" goes.
        if (is_pending(entry->second)
            && (oldest == state.agents.end() || entry->second.first_seen < oldest->second.first_seen
                || (entry->second.first_seen == oldest->second.first_seen
                    && entry->first < oldest->first)))
            oldest = entry;
    }
    // Example: a pending record first seen at 1000 with a grace of 600 can go only once now
    // reaches 1600.
    if (oldest == state.agents.end() || oldest->second.first_seen + pending_grace_seconds > now)
        return false;
    state.announced_agents.erase(oldest->first);
    state.agents.erase(oldest);
    return true;
}

}

AgentRequest register_agent_request(AgentsTable& state, std::string_view name)
{
    std::string key(name);
    auto found = state.agents.find(key);
    if (found == state.agents.end()) {
        auto now = clock::now_or_zero();
        auto pending = std::count_if(state.agents.begin(), state.agents.end(),
            [](const auto& entry) { return is_pending(entry.second); });
        // At 200 pending records, with none past its grace, the request is Refused and nothing is
        // recorded or saved.
        if (static_cast<std::size_t>(pending) >= max_pending_records
            && !expire_oldest_pending(state, now))
            return AgentRequest::Refused;
        // A new pending name is saved at once, so it survives a restart.
        found = state.agents.emplace(key, AgentRecord { false, false, now }).first;
        save_agents(state);
    }
    if (found->second.approved || found->second.denied)
        return AgentRequest::Quiet;
    // insert reports true only the first time, so each pending name is announced once per run; a
    // second request from the same name gets Quiet.
    return state.announced_agents.insert(key).second ? AgentRequest::Announce : AgentRequest::Quiet;
}

bool store_session(AgentsTable& state, std::string session_id, std::string client_name,
    std::string protocol_version, std::uint64_t now)
{
    // Storing an id again first drops the old entry and its list node, so an id never sits in a
    // list twice.
    end_session(state, session_id);
    // Unused sessions go first, oldest first and whatever their age. Used sessions go only when no
    // unused one remains.
    while (state.mcp_sessions.size() >= max_sessions) {
        if (!state.unused_sessions.empty()) {
            state.mcp_sessions.erase(state.unused_sessions.front());
            state.unused_sessions.pop_front();
            continue;
        }
        // The map is full and the unused list is empty, and every session sits in one of the two
        // lists, so the used list has a front here.
        const auto& idlest = state.mcp_sessions.at(state.used_sessions.front());
        // Example: last_used 1000 and now 1500 give 1600 > 1500, so the store fails; at now 1600
        // that session is evicted.
        if (idlest.last_used + session_recent_seconds > now)
            return false;
        state.mcp_sessions.erase(state.used_sessions.front());
        state.used_sessions.pop_front();
    }
    // A new session joins the back of the unused list, and its iterator is kept for later moves.
    auto place = state.unused_sessions.insert(state.unused_sessions.end(), session_id);
    state.mcp_sessions.emplace(std::move(session_id),
        McpSession { std::move(client_name), std::move(protocol_version), now, false, place });
    return true;
}

const McpSession* use_session(AgentsTable& state, const std::string& session_id, std::uint64_t now)
{
    auto found = state.mcp_sessions.find(session_id);
    if (found == state.mcp_sessions.end())
        return nullptr;
    auto& session = found->second;
    auto& from = session.used ? state.used_sessions : state.unused_sessions;
    // splice moves the node without invalidating `place`. Moving it to the back keeps the used
    // list in least-recently-used-first order.
    state.used_sessions.splice(state.used_sessions.end(), from, session.place);
    session.used = true;
    // max keeps last_used from moving backwards if an earlier `now` arrives late.
    session.last_used = std::max(session.last_used, now);
    return &session;
}

void end_session(AgentsTable& state, const std::string& session_id)
{
    auto found = state.mcp_sessions.find(session_id);
    if (found == state.mcp_sessions.end())
        return;
    (found->second.used ? state.used_sessions : state.unused_sessions).erase(found->second.place);
    state.mcp_sessions.erase(found);
}

void approve_detected_clients(AgentsTable& state, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        // A denied record stays denied; pending and approved names become approved.
        if (!agent_status(state, name).denied)
            upsert_agent_record(state, name, true);
    }
}

void emit_agent_request(const AppHandle& app, std::string_view name)
{
    // Without a shell, nothing is sent.
    if (app.shell)
        platform::emit_event(
            *app.shell, platform::events::agent_request, json::Sorted(std::string(name)));
}

void register_agents_state(const AppHandle& app, const fs::path& data_folder,
    const fs::path& home_folder, std::function<void()> refresh_tray_menu)
{
    // The records are read before the state is shared, so no lock is needed yet.
    auto state
        = std::make_shared<AgentsState>(data_folder / agents_file_name, read_agents(data_folder));
    state->refresh_tray_menu = std::move(refresh_tray_menu);
    app.states->manage(state);

    // Detection may run `claude --version`, which can take seconds: it runs on the blocking pool
    // and the endpoint waits for the gate, so a detected client is never asked to wait for
    // approval in the meantime.
    auto detect_and_approve = [state, home_folder] {
        try {
            auto names = detect_clients(home_folder);
            state->table.with_locked(
                [&](AgentsTable& table) { approve_detected_clients(table, names); });
        } catch (const std::exception& error) {
            std::fprintf(
                stderr, "[mcp] detecting the installed clients failed: %s\n", error.what());
        }
        if (state->refresh_tray_menu)
            state->refresh_tray_menu();
        // Opened whatever happened: the endpoint must never wait for good.
        state->startup.open();
    };
    if (app.runtime) {
        app.runtime->spawn_blocking(std::move(detect_and_approve));
    } else {
        // Without a runtime, detection runs inline, so the gate is already open when this returns.
        detect_and_approve();
    }
}

}
