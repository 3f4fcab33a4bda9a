/*
 * Finds which supported agent programs are installed without relying on the PATH a desktop start
 * provides. default_detection_places gathers shared bin folders from npm's global prefix, nvm's
 * active node and /usr/local/bin. candidate_paths lists each program's per-user and shared files,
 * and find_cli takes the first that is a regular file. Only when none is, and the search path
 * holds an executable of that name, does it run a "--version" probe. detect_agent_clis does this
 * for each agent_programs entry in order, caching nothing.
 */
#include "agent_brain/agent_detection.h"

#include "agent_brain/agent_command_lines.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace qm::agent_brain {

namespace fs = std::filesystem;

namespace {

// Unset and set-but-empty are treated alike, as nothing.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// A missing or unreadable file gives nothing; the contents come back trimmed.
std::optional<std::string> read_small_file(const fs::path& path)
{
    auto contents = files::read_if_exists(path);
    if (contents.is_error() || !contents.value())
        return std::nullopt;
    return std::string(text::trim(*contents.value()));
}

// Only "~" and "~/..." are expanded; "~user" forms and other paths pass through unchanged.
fs::path expand_home(std::string value, const fs::path& home)
{
    if (value == "~")
        return home;
    if (value.starts_with("~/"))
        return home / value.substr(2);
    return value;
}

// npm's global prefix without starting npm (a node start costs more than the whole detection):
// the environment, then the user's .npmrc, then npm's own default, the prefix of the node binary.
std::optional<fs::path> npm_global_prefix(const fs::path& home)
{
    for (const char* name : { "NPM_CONFIG_PREFIX", "npm_config_prefix" }) {
        if (auto value = environment(name))
            return expand_home(*value, home);
    }
    if (auto npmrc = files::read_if_exists(home / ".npmrc"); !npmrc.is_error() && npmrc.value()) {
        std::istringstream lines(*npmrc.value());
        for (std::string line; std::getline(lines, line);) {
            auto trimmed = std::string(text::trim(line));
            // A line such as "prefix = ~/.npm" qualifies. Anything but whitespace between "prefix"
            // and "=" (say "prefixes=") rejects the line.
            if (!trimmed.starts_with("prefix"))
                continue;
            auto equals = trimmed.find('=');
            if (equals == std::string::npos || text::trim(trimmed.substr(6, equals - 6)) != "")
                continue;
            // An empty value does not end the search; later lines may still set the prefix.
            auto value = std::string(text::trim(trimmed.substr(equals + 1)));
            if (!value.empty())
                return expand_home(value, home);
        }
    }
    if (auto path = environment("PATH")) {
        std::istringstream dirs(*path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (dir.empty())
                continue;
            std::error_code error;
            auto node = fs::path(dir) / "node";
            // canonical follows links to the real binary, whose grandparent is the prefix:
            // /usr/local/bin/node resolves to /usr/local. A folder whose node cannot be resolved
            // is skipped.
            if (fs::is_regular_file(node, error)) {
                auto real = fs::canonical(node, error);
                if (!error)
                    return real.parent_path().parent_path();
            }
        }
    }
    return std::nullopt;
}

// "v22.11.0" becomes {22, 11, 0}; a non-numeric part counts as 0. The vectors compare element by
// element, which is what the sort below relies on.
std::vector<int> version_numbers(std::string_view version)
{
    if (version.starts_with('v'))
        version.remove_prefix(1);
    std::vector<int> numbers;
    std::istringstream parts { std::string(version) };
    for (std::string part; std::getline(parts, part, '.');)
        numbers.push_back(std::atoi(part.c_str()));
    return numbers;
}

// The bin folder of nvm's current node: the shell's active one, nvm's "current" link, or the
// newest installed version that the default alias names.
std::optional<fs::path> nvm_bin(const fs::path& home)
{
    // $NVM_BIN is taken as given, without checking that it exists.
    if (auto bin = environment("NVM_BIN"))
        return fs::path(*bin);
    fs::path nvm_dir = environment("NVM_DIR").value_or((home / ".nvm").string());
    std::error_code error;
    if (fs::is_directory(nvm_dir / "current" / "bin", error))
        return nvm_dir / "current" / "bin";

    std::vector<std::string> installed;
    // A missing versions folder sets the error and ends the loop, leaving the list empty.
    for (fs::directory_iterator it(nvm_dir / "versions" / "node", error), end; !error && it != end;
         it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with('v'))
            installed.push_back(name);
    }
    if (installed.empty())
        return std::nullopt;
    // Newest first, so the first match found below is the newest version of a line.
    std::sort(installed.begin(), installed.end(), [](const std::string& a, const std::string& b) {
        return version_numbers(a) > version_numbers(b);
    });

    // An alias may name another alias ("lts/*" -> "lts/jod" -> "v22.11.0"); a few hops suffice.
    std::string alias = read_small_file(nvm_dir / "alias" / "default").value_or("node");
    for (int hop = 0; hop < 5; ++hop) {
        // No default alias, "node" or "stable" all mean the newest installed version.
        if (alias.empty() || alias == "node" || alias == "stable")
            return nvm_dir / "versions" / "node" / installed.front() / "bin";
        // Alias "22" becomes "v22". This matches "v22" itself or any "v22.*", so with v22.11.0 and
        // v22.9.0 installed the first, v22.11.0, wins.
        std::string wanted = alias.starts_with('v') ? alias : "v" + alias;
        for (const auto& version : installed) {
            if (version == wanted || version.starts_with(wanted + "."))
                return nvm_dir / "versions" / "node" / version / "bin";
        }
        // Not a version, so the alias names another alias file, for example "lts/jod" under
        // alias/. A missing file, or five hops, gives nothing.
        auto next = read_small_file(nvm_dir / "alias" / alias);
        if (!next)
            break;
        alias = *next;
    }
    return std::nullopt;
}

bool names_regular_file(const fs::path& path)
{
    std::error_code error;
    // Links are followed, and any error counts as not a regular file.
    return fs::is_regular_file(path, error);
}

// Whether the search path holds a file the probe could start, as posix_spawnp looks (glibc's
// default folders when PATH is unset). The watcher asks every few seconds: a program installed
// nowhere costs a file test per folder rather than a child process.
bool startable_from_search_path(std::string_view program)
{
    const char* value = std::getenv("PATH");
    // An unset PATH falls back to "/bin:/usr/bin"; a set but empty one is a single empty entry,
    // meaning the working folder.
    std::string_view dirs = value ? value : "/bin:/usr/bin";
    for (;;) {
        auto colon = dirs.find(':');
        // An empty entry is the working folder.
        auto dir = dirs.substr(0, colon);
        auto path = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
        if (names_regular_file(path) && ::access(path.c_str(), X_OK) == 0)
            return true;
        // The last entry has no colon after it, so it is tested before the loop gives up.
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

}

DetectionPlaces default_detection_places(const fs::path& home)
{
    DetectionPlaces places;
    places.home = home;
    if (auto prefix = npm_global_prefix(home))
        places.shared_bin_dirs.push_back(*prefix / "bin");
    if (auto bin = nvm_bin(home))
        places.shared_bin_dirs.push_back(*bin);
    // Shared folders keep the order npm prefix bin, nvm bin, /usr/local/bin. Deduplication keeps
    // each path's first position.
    places.shared_bin_dirs.emplace_back("/usr/local/bin");
    // Duplicates cost a second file test only, but keep the list readable.
    std::vector<fs::path> unique;
    for (auto& dir : places.shared_bin_dirs) {
        if (std::find(unique.begin(), unique.end(), dir) == unique.end())
            unique.push_back(dir);
    }
    places.shared_bin_dirs = std::move(unique);
    return places;
}

std::vector<fs::path> candidate_paths(const AgentProgram& agent, const DetectionPlaces& places)
{
    const std::string program(agent.program);
    std::vector<fs::path> candidates;
    // Home-relative places come first, then the program-specific extras, then the shared folders.
    candidates.push_back(places.home / ".local" / "bin" / program);
    // Claude Code's older per-user install.
    if (program == "claude")
        candidates.push_back(places.home / ".claude" / "local" / "claude");
    if (program == "hermes")
        candidates.push_back(places.home / ".hermes" / "bin" / "hermes");
    candidates.push_back(places.home / ".npm-global" / "bin" / program);
    for (const auto& dir : places.shared_bin_dirs)
        candidates.push_back(dir / program);
    return candidates;
}

std::optional<fs::path> find_cli(const std::vector<fs::path>& candidates, std::string_view program,
    std::chrono::milliseconds deadline)
{
    for (const auto& candidate : candidates) {
        // Only being a regular file is tested here, not whether it can be executed.
        if (names_regular_file(candidate))
            return candidate;
    }
    // A cheap file test per folder avoids starting a child when the program is nowhere on the
    // search path.
    if (!startable_from_search_path(program))
        return std::nullopt;
    Command probe;
    probe.argv.emplace_back(program);
    for (auto& argument : version_probe_arguments())
        probe.argv.push_back(std::move(argument));
    probe.stdout_mode = OutputMode::Discard;
    probe.stderr_mode = OutputMode::Discard;
    auto outcome = run(probe, deadline);
    if (outcome.is_error() || !outcome.value().success())
        return std::nullopt;
    // The bare name is returned, so each later run looks it up on the search path again.
    return fs::path(program);
}

std::vector<DetectedAgent> detect_agent_clis(const fs::path& home)
{
    return detect_agent_clis(default_detection_places(home));
}

std::vector<DetectedAgent> detect_agent_clis(const DetectionPlaces& places)
{
    std::vector<DetectedAgent> found;
    for (const auto& agent : agent_programs) {
        if (auto path
            = find_cli(candidate_paths(agent, places), agent.program, places.probe_deadline))
            found.push_back({ std::string(agent.id), std::string(agent.label), *path });
    }
    return found;
}

}
