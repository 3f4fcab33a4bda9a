#include "mcp/connectors.h"

#include "mcp/client_detection.h"
#include "mcp/connectors_file.h"
#include "support/json.h"
#include "support/process.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

// What clients written by earlier versions point at: the default port without a client id.
constexpr std::string_view legacy_base_url = "http://127.0.0.1:9420/mcp";

std::mutex& connectors_lock()
{
    static std::mutex lock;
    return lock;
}

bool folder_exists(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::string base_url(const ConnectorEndpoint& endpoint)
{
    return "http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp";
}

// An HTTP header value can carry only visible ASCII; a token with anything else reaches no client.
bool token_can_be_sent(std::string_view token)
{
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

std::string bearer(const ConnectorEndpoint& endpoint) { return "Bearer " + endpoint.token; }

// The stdio bridge reads the token from its environment, never from its command line, where
// every local user could read it in the process list. No space after the colon: some clients
// split arguments at spaces.
constexpr std::string_view auth_variable = "QUILLMOSS_MCP_AUTH";
std::string header_argument() { return "Authorization:${" + std::string(auth_variable) + "}"; }

// Inside a TOML basic string or a YAML double-quoted scalar, which escape alike for this text.
std::string quoted_text(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

FileSecrecy secrecy_of(const ConnectorEndpoint& endpoint)
{
    return endpoint.token.empty() ? FileSecrecy::Ordinary : FileSecrecy::Secret;
}

// Every occurrence of `from` replaced by `to`; text inserted is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t position = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, position)) {
        out.append(text.substr(position, at - position));
        out.append(to);
        position = at + from.size();
    }
    out.append(text.substr(position));
    return out;
}

// The stdio bridge the desktop clients run: npx -y mcp-remote URL [--header ...], the token in
// its environment.
json::Sorted mcp_remote_entry(const ConnectorEndpoint& endpoint, std::string_view client_id)
{
    json::Sorted args = json::Sorted::array({ "-y", "mcp-remote", client_url(endpoint, client_id) });
    json::Sorted entry { { "command", "npx" } };
    if (!endpoint.token.empty()) {
        args.push_back("--header");
        args.push_back(header_argument());
        entry["env"] = json::Sorted { { std::string(auth_variable), bearer(endpoint) } };
    }
    entry["args"] = std::move(args);
    return entry;
}

// A JSON client file as a sorted tree: {} when missing, nothing when it cannot be used.
std::optional<json::Sorted> read_json_object(const fs::path& path)
{
    auto file = read_client_file(path);
    if (file.state == ClientFile::State::Unreadable)
        return std::nullopt;
    if (file.state == ClientFile::State::Missing)
        return json::Sorted::object();
    // The strict reader refuses what a careless rewrite could lose (duplicate keys, trailing text).
    auto document = json::parse(file.text);
    if (document.is_error() || !document.value().root().is_object())
        return std::nullopt;
    return json::Sorted::parse(file.text);
}

// The object under `key`, created when absent; nothing when the key holds something else.
json::Sorted* child_object(json::Sorted& parent, const char* key)
{
    auto found = parent.find(key);
    if (found == parent.end())
        return &(parent[key] = json::Sorted::object());
    return found->is_object() ? &*found : nullptr;
}

std::string json_file_text(const json::Sorted& root) { return json::write_pretty(root) + "\n"; }

enum class Connected {
    No,
    Fresh,
    Already,
    Upgraded,
};

Connected connect_claude_desktop(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    auto folder = claude_desktop_folder(home);
    if (!folder_exists(folder))
        return Connected::No;
    auto path = folder / "claude_desktop_config.json";
    auto root = read_json_object(path);
    if (!root)
        return Connected::No;
    auto* servers = child_object(*root, "mcpServers");
    if (!servers)
        return Connected::No;
    auto old = servers->find("pet");
    bool already = old != servers->end() && json::write_compact(*old).find("client=claude-desktop") != std::string::npos;
    (*servers)["pet"] = mcp_remote_entry(endpoint, "claude-desktop");
    if (!replace_client_file(path, json_file_text(*root), secrecy_of(endpoint)))
        return Connected::No;
    return already ? Connected::Already : Connected::Fresh;
}

Connected connect_openclaw(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    auto folder = home / ".openclaw";
    if (!folder_exists(folder))
        return Connected::No;
    auto path = folder / "openclaw.json";
    auto root = read_json_object(path);
    if (!root)
        return Connected::No;
    auto* mcp = child_object(*root, "mcp");
    auto* servers = mcp ? child_object(*mcp, "servers") : nullptr;
    if (!servers)
        return Connected::No;
    auto old = servers->find("pet");
    bool already = old != servers->end() && json::write_compact(*old).find("client=openclaw") != std::string::npos;
    json::Sorted entry { { "transport", "streamable-http" }, { "url", client_url(endpoint, "openclaw") } };
    if (!endpoint.token.empty())
        entry["headers"] = json::Sorted { { "Authorization", bearer(endpoint) } };
    (*servers)["pet"] = std::move(entry);
    if (!replace_client_file(path, json_file_text(*root), secrecy_of(endpoint)))
        return Connected::No;
    return already ? Connected::Already : Connected::Fresh;
}

// The new text of a text-format client file, or nothing when the entry cannot be put in place.
struct TextEdit {
    Connected result { Connected::No };
    // Set when the file is to be written.
    std::optional<std::string> text;
};

// Whether an entry found in a text file is the one this endpoint needs: its URL, and the token
// in the form written here.
bool entry_is_current(std::string_view entry, std::string_view url, std::string_view token_line)
{
    return entry.find(quoted_text(url)) != std::string_view::npos
        && (token_line.empty() || entry.find(token_line) != std::string_view::npos);
}

// The line that carries the token in the Codex block; empty without a token.
std::string codex_token_line(const ConnectorEndpoint& endpoint)
{
    if (endpoint.token.empty())
        return {};
    return "env = { " + std::string(auth_variable) + " = " + quoted_text(bearer(endpoint)) + " }";
}

std::string codex_block(const ConnectorEndpoint& endpoint)
{
    std::string args = "[\"-y\", \"mcp-remote\", " + quoted_text(client_url(endpoint, "codex"));
    if (!endpoint.token.empty())
        args += ", \"--header\", " + quoted_text(header_argument());
    args += "]";
    std::string block = "[mcp_servers.pet]\ncommand = \"npx\"\nargs = " + args + "\n";
    if (!endpoint.token.empty())
        block += codex_token_line(endpoint) + "\n";
    return block;
}

struct Span {
    std::size_t begin { 0 };
    std::size_t end { 0 };
};

// The "[mcp_servers.pet]" table of a TOML text with its sub-tables: from its header line to its
// last key before the next table header that is not one of them. Blank lines and comments after
// it belong to what follows.
std::optional<Span> find_codex_table(std::string_view text)
{
    constexpr std::string_view header = "[mcp_servers.pet]";
    std::optional<Span> table;
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto end = text.find('\n', offset);
        auto next = end == std::string_view::npos ? text.size() : end + 1;
        auto line = text.substr(offset, next - offset);
        auto content = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!table) {
            if (content.starts_with(header))
                table = Span { offset, next };
        } else if (content.starts_with("[") && !content.starts_with("[mcp_servers.pet.")) {
            return table;
        } else if (!content.empty() && content.front() != '\n' && content.front() != '\r' && content.front() != '#') {
            table->end = next;
        }
        offset = next;
    }
    return table;
}

TextEdit edit_codex(const std::string& text, const ConnectorEndpoint& endpoint)
{
    std::string url = client_url(endpoint, "codex");
    auto token_line = codex_token_line(endpoint);
    if (auto table = find_codex_table(text)) {
        auto entry = std::string_view(text).substr(table->begin, table->end - table->begin);
        if (entry_is_current(entry, url, token_line))
            return { Connected::Already, std::nullopt };
        // The pet's own table, from an earlier version or for another port or token: replaced
        // whole, so no stale token stays behind.
        bool legacy = entry.find("client=codex") == std::string_view::npos && entry.find(legacy_base_url) != std::string_view::npos;
        std::string edited = text.substr(0, table->begin) + codex_block(endpoint) + text.substr(table->end);
        return { legacy ? Connected::Upgraded : Connected::Fresh, std::move(edited) };
    }
    if (text.find("client=codex") != std::string::npos) {
        // An entry of the user's own naming the pet: theirs to keep.
        bool carries = token_line.empty() || text.find(token_line) != std::string::npos;
        return { carries ? Connected::Already : Connected::No, std::nullopt };
    }
    return { Connected::Fresh, text + "\n" + codex_block(endpoint) };
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view without_carriage_return(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// "mcp_servers:" alone at column 0, maybe followed by blanks and a comment.
bool is_bare_servers_line(std::string_view line)
{
    line = without_carriage_return(line);
    constexpr std::string_view key = "mcp_servers:";
    if (!line.starts_with(key))
        return false;
    auto rest = line.substr(key.size());
    auto content = rest.find_first_not_of(" \t");
    return content == std::string_view::npos || (rest[content] == '#' && content > 0);
}

std::string hermes_token_line(const ConnectorEndpoint& endpoint)
{
    if (endpoint.token.empty())
        return {};
    return "Authorization: " + quoted_text(bearer(endpoint));
}

std::string hermes_item(std::size_t indent, const ConnectorEndpoint& endpoint)
{
    std::string one(indent, ' '), two(indent * 2, ' '), three(indent * 3, ' ');
    std::string item = one + "pet:\n" + two + "url: " + quoted_text(client_url(endpoint, "hermes")) + "\n";
    if (!endpoint.token.empty())
        item += two + "headers:\n" + three + hermes_token_line(endpoint) + "\n";
    return item;
}

// The first bare "mcp_servers:" block of a Hermes file, as far as an item can be placed in it
// without leaving invalid YAML.
struct HermesServers {
    // Where a new item goes: right after the "mcp_servers:" line (its end when it is the last).
    std::size_t insert_at { 0 };
    bool ends_text { false };
    // The indent of the block's children; 2 when it has none.
    std::size_t indent { 2 };
    // A "pet" child: its lines, with those indented deeper.
    std::optional<Span> pet;
};

std::optional<HermesServers> find_hermes_servers(const std::string& text)
{
    auto lines = split_lines(text);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t line_end = offset + lines[i].size();
        if (!is_bare_servers_line(lines[i])) {
            offset = line_end + 1;
            continue;
        }
        HermesServers servers;
        servers.insert_at = std::min(line_end + 1, text.size());
        servers.ends_text = line_end >= text.size();
        std::optional<std::size_t> indent;
        std::size_t child_offset = servers.insert_at;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            auto line = without_carriage_return(lines[j]);
            std::size_t next = std::min(child_offset + lines[j].size() + 1, text.size());
            auto content = line.find_first_not_of(" \t");
            if (content == std::string_view::npos || line[content] == '#') {
                child_offset = next;
                continue; // blank or comment
            }
            if (line.substr(0, content).find('\t') != std::string_view::npos)
                return std::nullopt; // YAML allows no tabs in indentation
            if (content == 0)
                break; // the next top-level key: the block ends
            if (line[content] == '-')
                return std::nullopt; // a list, not a map of servers
            if (!indent)
                indent = content;
            if (content <= *indent && servers.pet && servers.pet->end == 0)
                servers.pet->end = child_offset;
            if (content == *indent && line.substr(content).starts_with("pet:"))
                servers.pet = Span { child_offset, 0 };
            child_offset = next;
        }
        if (servers.pet && servers.pet->end == 0)
            servers.pet->end = child_offset;
        servers.indent = indent.value_or(2);
        return servers;
    }
    return std::nullopt;
}

TextEdit edit_hermes(const std::string& text, const ConnectorEndpoint& endpoint)
{
    std::string url = client_url(endpoint, "hermes");
    auto token_line = hermes_token_line(endpoint);
    auto servers = find_hermes_servers(text);
    if (servers && servers->pet) {
        auto entry = std::string_view(text).substr(servers->pet->begin, servers->pet->end - servers->pet->begin);
        if (entry_is_current(entry, url, token_line))
            return { Connected::Already, std::nullopt };
        bool ours = entry.find("client=hermes") != std::string_view::npos;
        bool legacy = !ours && entry.find(legacy_base_url) != std::string_view::npos;
        if (!ours && !legacy)
            return {}; // a "pet" entry of the user's own
        // The pet's own item, from an earlier version or for another port or token: replaced
        // whole, so no stale token stays behind.
        std::string edited = text.substr(0, servers->pet->begin) + hermes_item(servers->indent, endpoint)
            + text.substr(servers->pet->end);
        return { legacy ? Connected::Upgraded : Connected::Fresh, std::move(edited) };
    }
    if (text.find("client=hermes") != std::string::npos) {
        bool carries = token_line.empty() || text.find(token_line) != std::string::npos;
        return { carries ? Connected::Already : Connected::No, std::nullopt };
    }
    if (text.find(legacy_base_url) != std::string::npos) {
        // Somewhere the item cannot be told apart: only the URL can be mended there.
        if (!endpoint.token.empty())
            return {};
        return { Connected::Upgraded, replace_all(text, legacy_base_url, url) };
    }
    if (servers) {
        std::string item = hermes_item(servers->indent, endpoint);
        if (servers->ends_text)
            return { Connected::Fresh, text + "\n" + item };
        std::string edited = text;
        edited.insert(servers->insert_at, item);
        return { Connected::Fresh, std::move(edited) };
    }
    if (text.find("mcp_servers:") != std::string::npos)
        return {};
    return { Connected::Fresh, text + "\nmcp_servers:\n" + hermes_item(2, endpoint) };
}

enum class Writing {
    // connect_agents: straight over the old file; an entry already in place is left untouched.
    Direct,
    // connect_client: with a backup, and written back even when the entry was in place.
    WithBackup,
};

Connected connect_text_client(const fs::path& path, const ConnectorEndpoint& endpoint,
    TextEdit (*edit)(const std::string&, const ConnectorEndpoint&), Writing writing)
{
    auto file = read_client_file(path);
    if (file.state == ClientFile::State::Unreadable)
        return Connected::No;
    auto change = edit(file.text, endpoint);
    if (change.result == Connected::No)
        return Connected::No;
    if (writing == Writing::WithBackup) {
        auto text = change.text.value_or(file.text);
        return write_config_with_backup(path, text, secrecy_of(endpoint)) ? change.result : Connected::No;
    }
    if (change.text && !replace_client_file(path, *change.text, secrecy_of(endpoint)))
        return Connected::No;
    return change.result;
}

bool connect_claude_code(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    auto program = find_claude_cli(home);
    Command remove;
    remove.argv = { program, "mcp", "remove", "--scope", "user", "pet" };
    (void)run(remove, claude_mcp_deadline);
    Command add;
    if (endpoint.token.empty()) {
        add.argv = { program, "mcp", "add", "--transport", "http", "--scope", "user", "pet", client_url(endpoint, "claude-code") };
    } else {
        // The entry with its header goes through standard input: on the command line the token
        // would stand in every local user's process list.
        add.argv = { program, "mcp", "add-json", "--scope", "user", "pet", "-" };
        json::Sorted entry { { "type", "http" }, { "url", client_url(endpoint, "claude-code") },
            { "headers", { { "Authorization", bearer(endpoint) } } } };
        add.stdin_data = json::write_compact(entry);
    }
    auto outcome = run(add, claude_mcp_deadline);
    return !outcome.is_error() && outcome.value().success();
}

}

std::string client_url(const ConnectorEndpoint& endpoint, std::string_view client_id)
{
    return base_url(endpoint) + "?client=" + std::string(client_id);
}

std::vector<std::string> connect_agents(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    std::lock_guard lock(connectors_lock());
    std::vector<std::string> labels;
    if (endpoint.port == 0 || !token_can_be_sent(endpoint.token))
        return labels;
    switch (connect_claude_desktop(home, endpoint)) {
    case Connected::Fresh:
        labels.emplace_back("Claude 桌面");
        break;
    case Connected::Already:
        labels.emplace_back("Claude 桌面（已刷新）");
        break;
    default:
        break;
    }
    if (auto folder = codex_folder(home); folder_exists(folder)) {
        switch (connect_text_client(folder / "config.toml", endpoint, edit_codex, Writing::Direct)) {
        case Connected::Fresh:
            labels.emplace_back("Codex");
            break;
        case Connected::Already:
            labels.emplace_back("Codex（已接过）");
            break;
        case Connected::Upgraded:
            labels.emplace_back("Codex（已升级标识）");
            break;
        case Connected::No:
            break;
        }
    }
    if (connect_claude_code(home, endpoint))
        labels.emplace_back("Claude Code");
    switch (connect_openclaw(home, endpoint)) {
    case Connected::Fresh:
        labels.emplace_back("OpenClaw");
        break;
    case Connected::Already:
        labels.emplace_back("OpenClaw（已接过）");
        break;
    default:
        break;
    }
    if (auto folder = home / ".hermes"; folder_exists(folder)) {
        switch (connect_text_client(folder / "config.yaml", endpoint, edit_hermes, Writing::Direct)) {
        case Connected::Fresh:
            labels.emplace_back("Hermes");
            break;
        case Connected::Already:
            labels.emplace_back("Hermes（已接过）");
            break;
        case Connected::Upgraded:
            labels.emplace_back("Hermes（已升级标识）");
            break;
        case Connected::No:
            break;
        }
    }
    return labels;
}

bool connect_client(const fs::path& home, std::string_view agent_id, const ConnectorEndpoint& endpoint)
{
    std::lock_guard lock(connectors_lock());
    if (endpoint.port == 0 || !token_can_be_sent(endpoint.token))
        return false;
    if (agent_id == "claude-code")
        return connect_claude_code(home, endpoint);
    fs::path folder;
    fs::path file;
    TextEdit (*edit)(const std::string&, const ConnectorEndpoint&) = nullptr;
    if (agent_id == "codex") {
        folder = codex_folder(home);
        file = folder / "config.toml";
        edit = edit_codex;
    } else if (agent_id == "hermes") {
        folder = home / ".hermes";
        file = folder / "config.yaml";
        edit = edit_hermes;
    } else {
        return false;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !folder_exists(folder))
        return false;
    return connect_text_client(file, endpoint, edit, Writing::WithBackup) != Connected::No;
}

}
