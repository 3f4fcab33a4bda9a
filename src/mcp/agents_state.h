#pragma once

// Which agent clients may drive the pet: one approval record per client name (agents.json), the
// names announced to the pages in this run and the MCP sessions opened in this run.
//
// Threads: the operations below work on the AgentsTable, which only `AgentsState::table`'s locked
// call reaches, except where a comment says otherwise. The lock is held briefly.

#include "mcp/startup_gate.h"
#include "platform/app_handle.h"
#include "support/guarded.h"
#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm::mcp {

inline constexpr std::string_view agents_file_name = "agents.json";

// A peer can present any number of names and sessions; past these bounds the program keeps no
// more of them. A pending name nobody answered for `pending_grace_seconds` makes room for a new
// one, oldest first; sessions idle the longest make room for new ones, but a session named by a
// request within `session_recent_seconds` is never forgotten.
inline constexpr std::size_t max_pending_records = 200;
inline constexpr std::uint64_t pending_grace_seconds = 600;
inline constexpr std::size_t max_sessions = 10000;
inline constexpr std::uint64_t session_recent_seconds = 600;

// Approved (true, false), denied (false, true) or pending (false, false). JSON keys in this order.
struct AgentRecord {
    bool approved { false };
    bool denied { false };
    // Unix seconds when the name was first recorded; 0 = not yet set.
    std::uint64_t first_seen { 0 };
    bool operator==(const AgentRecord&) const = default;
};

struct AgentStatus {
    bool approved { false };
    bool denied { false };
    bool operator==(const AgentStatus&) const = default;
};

// As JSON: [name, approved, denied].
struct AgentListEntry {
    std::string name;
    bool approved { false };
    bool denied { false };
    bool operator==(const AgentListEntry&) const = default;
};

// An MCP session of this run.
struct McpSession {
    std::string client;
    // The protocol version its "initialize" agreed on.
    std::string protocol_version;
    // Seconds on the steady clock when it was made, then when a request last named it.
    std::uint64_t last_used { 0 };
    bool used { false };
    // Its place in `AgentsTable::unused_sessions` or `used_sessions`.
    std::list<std::string>::iterator place;
};

// What the agents lock guards.
struct AgentsTable {
    AgentsTable(std::filesystem::path path, std::unordered_map<std::string, AgentRecord> agents)
        : path(std::move(path))
        , agents(std::move(agents))
    {
    }

    const std::filesystem::path path;
    std::unordered_map<std::string, AgentRecord> agents;
    // Pending names already announced with "agent-request" in this run.
    std::unordered_set<std::string> announced_agents;
    // The sessions of this run by id.
    std::unordered_map<std::string, McpSession> mcp_sessions;
    // Ids of the sessions no request has named since their "initialize", oldest first, and of
    // the others, least recently used first: who goes when the table is full.
    std::list<std::string> unused_sessions;
    std::list<std::string> used_sessions;
};

struct AgentsState {
    AgentsState(std::filesystem::path path, std::unordered_map<std::string, AgentRecord> agents)
        : table(std::move(path), std::move(agents))
    {
    }

    Guarded<AgentsTable> table;
    // Not under the lock. Opens once the installed clients found at start-up are approved; the
    // endpoint waits for it before it looks at a client's approval.
    StartupGate startup;
    // Not under the lock; set before the state is registered. Asks for a tray menu refresh.
    std::function<void()> refresh_tray_menu;
};

// agents.json's text: an object of records, pretty-printed.
std::string serialize_agents(const std::unordered_map<std::string, AgentRecord>&);
// Strict: a record missing one of its three keys, or holding one twice, makes the whole text
// unreadable. Other keys inside a record are ignored.
Result<std::unordered_map<std::string, AgentRecord>> parse_agents(std::string_view text);
// The records of agents.json in the data folder; none when it is missing or unreadable (an
// unreadable file is moved aside, so the next save loses nothing). Takes no lock.
std::unordered_map<std::string, AgentRecord> read_agents(const std::filesystem::path& data_folder);

// Writes agents.json whole; a failed write is ignored.
void save_agents(const AgentsTable&);

// Creates the record if needed, sets the decision, stamps `first_seen` once, forgets the
// announcement and saves.
void upsert_agent_record(AgentsTable&, std::string_view name, bool approved);

// (false, false) for a name without a record.
AgentStatus agent_status(const AgentsTable&, std::string_view name);

// Every record except "local", sorted by name in byte order.
std::vector<AgentListEntry> list_agent_records(const AgentsTable&);

enum class AgentRequest {
    // Approved, denied, or announced before in this run.
    Quiet,
    // A pending name seen for the first time in this run: send "agent-request".
    Announce,
    // A new name while `max_pending_records` names wait already, all of them asked about within
    // `pending_grace_seconds`: nothing was recorded.
    Refused,
};

// First contact of a name on the endpoint: records an unknown name as pending (and saves) and
// says whether the pages should be told. With `max_pending_records` names waiting, the one
// waiting longest past its grace is forgotten to make room.
AgentRequest register_agent_request(AgentsTable&, std::string_view name);

// Remembers a new session. When the table is full, the oldest session never named since its
// "initialize" goes, else the least recently used one unless it was used within
// `session_recent_seconds`; false when none can go (nothing stored). `now`: steady seconds.
bool store_session(AgentsTable&, std::string session_id, std::string client_name,
    std::string protocol_version, std::uint64_t now);
// The session named by a request, marked as used now; nothing when this run does not know it.
const McpSession* use_session(AgentsTable&, const std::string& session_id, std::uint64_t now);
// Forgets a session (the client ended it).
void end_session(AgentsTable&, const std::string& session_id);

// Start-up: approves each installed client unless its stored record is a denial.
void approve_detected_clients(AgentsTable&, const std::vector<std::string>& names);

// Sends "agent-request" with the name; a failure is ignored. Any thread, any lock.
void emit_agent_request(const AppHandle&, std::string_view name);

// The set-up step: reads agents.json, registers the state and, off the main thread, approves the
// installed clients, then opens `startup` and asks for a menu refresh.
void register_agents_state(const AppHandle&, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder, std::function<void()> refresh_tray_menu);

}
