/*
 * Finds which agent clients are installed on Linux by looking for their folders and for the Claude
 * Code program. Claude Desktop and Codex count when their folder can be looked up. Claude Code
 * counts when an absolute candidate is a regular file, or else when running the candidate with
 * --version succeeds within the probe deadline. The resulting names are sorted and deduplicated.
 */
#include "mcp/client_detection.h"

#include "agent_brain/codex_home.h"
#include "support/process.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

// "Exists" is "can be looked up", whatever its kind (a dangling link counts).
bool can_be_looked_up(const fs::path& path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    // symlink_status does not follow links, so a dangling link counts. Any lookup error counts as
    // absent.
    return !error && status.type() != fs::file_type::not_found;
}

// Relative values are invalid by the base-directory rules and ignored.
const char* absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    // An unset, empty or relative value gives null, so the caller falls back to its default
    // location.
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

bool claude_cli_answers(const std::string& program)
{
    Command command;
    command.argv = { program, "--version" };
    command.stdout_mode = OutputMode::Discard;
    command.stderr_mode = OutputMode::Discard;
    // Only a run that completes and reports success counts. An error from run, such as passing the
    // deadline, gives false.
    auto outcome = run(command, claude_probe_deadline);
    return !outcome.is_error() && outcome.value().success();
}

}

fs::path claude_desktop_folder(const fs::path& home)
{
    if (const char* config_home = absolute_env("XDG_CONFIG_HOME"))
        return fs::path(config_home) / "Claude";
    return home / ".config" / "Claude";
}

std::string find_claude_cli(const fs::path& home)
{
    const std::array<fs::path, 3> candidates {
        home / ".local/bin/claude",
        home / ".claude/local/claude",
        fs::path("/usr/local/bin/claude"),
    };
    // The list order sets the priority: the first candidate that can be looked up wins, even a
    // dangling link.
    for (const auto& candidate : candidates) {
        if (can_be_looked_up(candidate))
            return candidate.string();
    }
    return "claude";
}

std::vector<std::string> detect_clients(const fs::path& home)
{
    std::vector<std::string> names;
    if (can_be_looked_up(claude_desktop_folder(home)))
        names.emplace_back(claude_desktop_name);
    if (can_be_looked_up(agent_brain::codex_folder(home)))
        names.emplace_back(codex_name);

    auto claude = find_claude_cli(home);
    // The bare name is looked up on PATH when run, never in the current folder.
    std::error_code error;
    // The bare "claude" skips the file check and goes straight to the probe. An absolute candidate
    // that is not a regular file, such as a dangling link, is probed too. A regular file skips the
    // child process entirely.
    bool found_file = claude.front() == '/' && fs::is_regular_file(claude, error);
    if (found_file || claude_cli_answers(claude))
        names.emplace_back(claude_code_name);

    // unique removes only adjacent duplicates, hence the sort first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}
