#pragma once

// Which of the three supported agent programs are installed, and how each is started. A plain
// function of the home folder, the file system and the search path: nothing is cached.
//
// Thread rules: blocking (file tests, and up to three "--version" probes with a deadline each):
// run it on the blocking pool, never on an io thread.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_brain {

struct DetectedAgent {
    // "codex", "claude-code" or "hermes".
    std::string id;
    // "Codex", "Claude Code" or "Hermes": names the program in every message.
    std::string label;
    // The candidate file that was found, or the bare program name found on the search path.
    std::filesystem::path path;

    bool operator==(const DetectedAgent&) const = default;
};

struct AgentProgram {
    std::string_view id;
    std::string_view label;
    std::string_view program;
};

// In detection order; several callers take the first entry found.
inline constexpr std::array<AgentProgram, 3> agent_programs { {
    { "codex", "Codex", "codex" },
    { "claude-code", "Claude Code", "claude" },
    { "hermes", "Hermes", "hermes" },
} };

// A "--version" probe that hangs must not hold the brain lock for ever.
inline constexpr std::chrono::milliseconds probe_deadline { 10000 };

// Where detection looks. A program started from the desktop often gets a PATH without the
// user's npm or nvm folders, so those are examined as files before any probe runs.
struct DetectionPlaces {
    std::filesystem::path home;
    // Folders shared by all users, after the home-relative ones: the npm global prefix's bin
    // (when it is not in the home folder) and /usr/local/bin.
    std::vector<std::filesystem::path> shared_bin_dirs;
    std::chrono::milliseconds probe_deadline { agent_brain::probe_deadline };
};

// The places of this machine and user: npm's global prefix from $NPM_CONFIG_PREFIX or ~/.npmrc,
// else the prefix of the node found on PATH; nvm's current node from $NVM_BIN, $NVM_DIR/current
// or the default alias.
DetectionPlaces default_detection_places(const std::filesystem::path& home);

// The candidate files of one program, in the order they are examined.
std::vector<std::filesystem::path> candidate_paths(const AgentProgram&, const DetectionPlaces&);

// The first candidate that is a regular file (links followed); else the bare program name when
// "<program> --version" run through the search path exits 0 within the deadline (no input, output
// discarded); else nothing.
std::optional<std::filesystem::path> find_cli(const std::vector<std::filesystem::path>& candidates,
    std::string_view program, std::chrono::milliseconds deadline = probe_deadline);

// The installed programs, always in the order codex, claude-code, hermes.
std::vector<DetectedAgent> detect_agent_clis(const std::filesystem::path& home);
std::vector<DetectedAgent> detect_agent_clis(const DetectionPlaces&);

}
