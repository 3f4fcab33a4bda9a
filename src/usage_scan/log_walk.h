#pragma once

// Finding the agents' session logs: every file ending in ".jsonl" under Codex's and Claude Code's
// log folders, depth first in listing order. A folder reached twice (a link back to a parent, two
// links to one folder) is walked once, so a link loop cannot make the walk run forever.
//
// Threads: any thread; blocking file-system work, no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::usage_scan {

enum class Agent {
    Codex,
    Claude,
};

// "Codex" or "Claude", the names the tokens are credited under.
const char* agent_name(Agent);

struct LogFile {
    std::string path;
    Agent agent;
};

// The log roots: Codex's sessions folder (in $CODEX_HOME when set), then ~/.claude/projects.
std::filesystem::path codex_sessions_folder(const std::filesystem::path& home);
std::filesystem::path claude_projects_folder(const std::filesystem::path& home);

// Appends the ".jsonl" files under the folder (a folder that cannot be listed adds nothing).
// The extension is the exact, case-sensitive text after the last dot; a name whose only dot is
// its first character has none. A path that is not valid UTF-8 is left out: the cursors file
// could not keep it, so its lines would be counted again at every pass.
void walk_jsonl_files(const std::filesystem::path& folder, std::vector<std::string>& found);

// The walk of the Codex root, then of the Claude root, each path with the agent it belongs to.
std::vector<LogFile> collect_usage_logs(const std::filesystem::path& home);

// The agent whose session logs hold what an MCP client spends, by the name the endpoint knows the
// client by: the connectors' client ids ("Codex", "Claude Code") or the names the programs give
// themselves in `initialize` ("codex-mcp-client", "claude-code"), in any case.
std::optional<Agent> agent_of_client(std::string_view client_name);

// Whether the scanner counts this MCP client's tokens from its session logs in `home`: the client
// is Codex or Claude Code, and that program's log folder is there.
bool counts_client_from_logs(const std::filesystem::path& home, std::string_view client_name);

}
