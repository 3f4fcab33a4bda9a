/*
 * Lists the .jsonl session logs under the Codex and Claude Code log folders, and maps MCP client
 * names to those agents. Walker recurses depth first and follows links to folders. It keeps a set
 * of device and inode pairs so each folder is listed once. The free functions pick the roots from
 * the home path, run one walk per root, and tag each path with its agent.
 */
#include "usage_scan/log_walk.h"

#include "agent_brain/codex_home.h"
#include "support/text.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::usage_scan {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

bool has_jsonl_extension(std::string_view name)
{
    // Takes the text after the last dot: "a.tar.jsonl" matches, while ".jsonl" (dot at 0) and
    // "a.JSONL" do not.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return name.substr(dot + 1) == "jsonl";
}

class Walker {
public:
    explicit Walker(std::vector<std::string>& found)
        : m_found(found)
    {
    }

    void walk(const std::string& folder)
    {
        struct stat info { };
        // stat follows links, so a path or link that leads to a folder is walked, and anything
        // else, including a missing path, adds nothing.
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return;
        // Keyed by device and inode, so the second path that reaches a folder (a loop back to a
        // parent, two links to one folder) stops here.
        if (!m_visited.emplace(info.st_dev, info.st_ino).second)
            return;
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return;
        // The entries are gathered first so that no descriptor stays open per level of depth.
        std::vector<std::pair<std::string, unsigned char>> entries;
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            entries.emplace_back(std::string(name), entry->d_type);
        }
        ::closedir(listing);

        std::string prefix = folder;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (auto& [name, type] : entries) {
            std::string path = prefix + name;
            bool is_folder = type == DT_DIR;
            // A link's own type says nothing of its target, and DT_UNKNOWN says nothing at all, so
            // both ask stat, which follows the link.
            if (type == DT_LNK || type == DT_UNKNOWN) {
                // A link to a folder counts as a folder.
                struct stat target { };
                is_folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
            }
            if (is_folder)
                walk(path);
            else if (has_jsonl_extension(name) && text::to_valid_utf8(path) == path)
                m_found.push_back(std::move(path));
        }
    }

private:
    std::vector<std::string>& m_found;
    std::set<FolderId> m_visited;
};

}

const char* agent_name(Agent agent) { return agent == Agent::Codex ? "Codex" : "Claude"; }

std::filesystem::path codex_sessions_folder(const std::filesystem::path& home)
{
    return agent_brain::codex_folder(home) / "sessions";
}

std::filesystem::path claude_projects_folder(const std::filesystem::path& home)
{
    return home / ".claude" / "projects";
}

void walk_jsonl_files(const std::filesystem::path& folder, std::vector<std::string>& found)
{
    // A fresh Walker per call, so the visited set does not carry over from one root to the other.
    Walker(found).walk(folder.string());
}

std::vector<LogFile> collect_usage_logs(const std::filesystem::path& home)
{
    std::vector<LogFile> logs;
    std::vector<std::string> paths;
    walk_jsonl_files(codex_sessions_folder(home), paths);
    for (auto& path : paths)
        logs.push_back({ std::move(path), Agent::Codex });
    // walk_jsonl_files appends, so the buffer is emptied before the Claude walk; otherwise the
    // Codex paths would be tagged a second time.
    paths.clear();
    walk_jsonl_files(claude_projects_folder(home), paths);
    for (auto& path : paths)
        logs.push_back({ std::move(path), Agent::Claude });
    return logs;
}

std::optional<Agent> agent_of_client(std::string_view client_name)
{
    static constexpr std::pair<std::string_view, Agent> clients[] = {
        { "codex", Agent::Codex },
        { "codex-mcp-client", Agent::Codex },
        { "claude code", Agent::Claude },
        { "claude-code", Agent::Claude },
    };
    std::string name(text::trim(client_name));
    // Only ASCII letters are lowered after trimming: " Claude Code " becomes "claude code" and
    // matches. Other bytes are compared as they are.
    for (auto& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [known, agent] : clients)
        if (name == known)
            return agent;
    return std::nullopt;
}

bool counts_client_from_logs(const std::filesystem::path& home, std::string_view client_name)
{
    auto agent = agent_of_client(client_name);
    if (!agent)
        return false;
    struct stat info { };
    auto folder
        = *agent == Agent::Codex ? codex_sessions_folder(home) : claude_projects_folder(home);
    // Only checks that the agent's log folder exists as a folder, following links; it may still
    // hold no logs.
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}
