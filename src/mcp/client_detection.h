#pragma once

// Where the agent clients live on Linux, and which of them are installed.
//
// Locations (each from the home folder the caller passes in):
//   Claude Desktop  $XDG_CONFIG_HOME/Claude, default ~/.config/Claude (where its Linux builds keep
//                   claude_desktop_config.json)
//   Codex           agent_brain::codex_folder (config.toml, sessions/)
//   Claude Code     ~/.local/bin/claude (native installer), ~/.claude/local/claude (its local
//                   npm install), /usr/local/bin/claude (global npm), else "claude" on PATH
//
// Threads: any thread, no lock. detect_clients() may run a child process: call it off the main
// thread and off the io threads (Runtime::offload).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

inline constexpr std::string_view claude_desktop_name = "Claude 桌面";
inline constexpr std::string_view codex_name = "Codex";
inline constexpr std::string_view claude_code_name = "Claude Code";

// How long the `claude --version` probe may take before it counts as "not found".
inline constexpr std::chrono::seconds claude_probe_deadline { 15 };

std::filesystem::path claude_desktop_folder(const std::filesystem::path& home);

// The first candidate that exists, as text; the bare name "claude" when none does.
std::string find_claude_cli(const std::filesystem::path& home);

// Display names of the installed clients, sorted in byte order, without duplicates. A probe
// that fails counts as "not found".
std::vector<std::string> detect_clients(const std::filesystem::path& home);

}
