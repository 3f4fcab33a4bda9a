#pragma once

// Writing the pet's MCP entry ("pet") into the configuration of the agent clients, so that they
// find the endpoint without the user editing files: Claude Desktop, Codex, Claude Code (through
// its own command line), OpenClaw and Hermes.
//
// Where the files live on Linux: Claude Desktop in claude_desktop_folder() (XDG config), Codex in
// agent_brain::codex_folder() (CODEX_HOME or ~/.codex), OpenClaw in ~/.openclaw, Hermes in
// ~/.hermes.
//
// The entry names the port the endpoint listens on and, when a token is set, carries it as an
// "Authorization: Bearer" header, never on a command line: OpenClaw, Hermes and Claude Code take
// the header in their own HTTP entry (Claude Code's through `claude mcp add-json` on standard
// input); Claude Desktop and Codex run the mcp-remote bridge, which reads it from the
// environment their entry gives it. Files that hold the token are readable by the user alone.
// An entry of the pet's own that is out of date is replaced whole; an entry of the user's own
// that could not be given the token is left alone and not reported as connected.
//
// Each file is read with its format's parser (JSON, TOML, YAML). JSON files are rewritten whole
// with sorted keys; in TOML and YAML only the entry's bytes change. What is about to be written is
// parsed again and must hold the entry and read as before everywhere else: a file that does not
// parse, or whose shape leaves no safe place for the entry, is never written.
//
// Threads: blocking file and child-process work; never on the main thread or an io thread. One
// process-wide lock serialises every connector edit, so a tray request and a brain task never
// lose each other's changes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

// How long each `claude mcp` run may take before it is killed and counts as failed.
inline constexpr std::chrono::seconds claude_mcp_deadline { 30 };

struct ConnectorEndpoint {
    std::uint16_t port { 9420 };
    // Empty: none.
    std::string token;
};

// "http://127.0.0.1:{port}/mcp?client={id}".
std::string client_url(const ConnectorEndpoint&, std::string_view client_id);

// What connecting came to.
struct ConnectReport {
    // One per client connected, in the order Claude Desktop, Codex, Claude Code, OpenClaw,
    // Hermes: "Codex", "Codex（已接过）", ...
    std::vector<std::string> labels;
    // The ids of the clients whose entry stands now ("claude-desktop", "codex", ...).
    std::vector<std::string> connected;
    // Files left as they were, as "Codex 的 config.toml": they cannot be read or parsed ...
    std::vector<std::string> unreadable;
    // ... or they parse, but the entry could not be put in without changing anything else.
    std::vector<std::string> unplaceable;
};

// Every client whose folder exists. A client whose file cannot be read or parsed, or whose step
// fails, gives no label, and its file is left as it was. Every file rewritten keeps the old one as
// "<name>.pet-backup".
ConnectReport connect_agents(const std::filesystem::path& home, const ConnectorEndpoint&);

// For one agent program the brain starts to use: "claude-code", "codex" or "hermes". True when
// the entry is in place; the replaced file is kept as "<name>.pet-backup". Any other id: false.
bool connect_client(
    const std::filesystem::path& home, std::string_view agent_id, const ConnectorEndpoint&);

// At start: the client files that hold the pet's entry for another port or token, or from an
// older version, get the current one (with a backup); nothing is added where there was none.
// `connected` names every client whose file holds the current entry afterwards.
ConnectReport refresh_connections(const std::filesystem::path& home, const ConnectorEndpoint&);

}
