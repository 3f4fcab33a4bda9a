/*
 * Puts the pet's MCP entry into each agent client's configuration. For each file client it builds
 * the entry in that client's format, plans an edit of the current text, decides from the outcome
 * and the purpose whether to write, and writes through write_config_with_backup. Claude Code is
 * handled by running its own command line instead. The three public calls each hold one
 * process-wide lock for their whole run. They write nothing when the port is 0 or the token has a
 * byte a header cannot carry. Results gather into a ConnectReport.
 */
#include "mcp/connectors.h"

#include "agent_brain/codex_home.h"
#include "mcp/client_detection.h"
#include "mcp/client_names.h"
#include "mcp/connectors_file.h"
#include "mcp/connectors_toml.h"
#include "mcp/connectors_yaml.h"
#include "support/json.h"
#include "support/process.h"

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

// What clients written by earlier versions point at: the default port without a client id.
constexpr std::string_view legacy_base_url = "http://127.0.0.1:9420/mcp";

// A function-local static, built on first use, so every caller on every thread shares one mutex.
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
    // Only bytes 0x21 through 0x7E pass, so even a space refuses the token. An empty token passes,
    // since it means none.
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// The full header value: token abc gives "Bearer abc".
std::string bearer(const ConnectorEndpoint& endpoint) { return "Bearer " + endpoint.token; }

// The stdio bridge reads the token from its environment, never from its command line, where
// every local user could read it in the process list. No space after the colon: some clients
// split arguments at spaces.
constexpr std::string_view auth_variable = "QUILLMOSS_MCP_AUTH";
// Yields Authorization:${QUILLMOSS_MCP_AUTH}. The argument only names the variable; the bearer
// value itself goes only in the entry's env.
std::string header_argument() { return "Authorization:${" + std::string(auth_variable) + "}"; }

// Any file that will hold a token is written as Secret; without a token it stays Ordinary.
FileSecrecy secrecy_of(const ConnectorEndpoint& endpoint)
{
    return endpoint.token.empty() ? FileSecrecy::Ordinary : FileSecrecy::Secret;
}

// For codex on port 9420, the marks are: the client URL, the marker client=codex, the legacy URL,
// and "Bearer <token>" or an empty string when there is no token. The marker is what identifies an
// existing entry as the pet's own.
EntryMarks marks_for(const ConnectorEndpoint& endpoint, std::string_view client_id)
{
    return { client_url(endpoint, client_id), "client=" + std::string(client_id),
        std::string(legacy_base_url), endpoint.token.empty() ? std::string() : bearer(endpoint) };
}

// The stdio bridge the desktop clients run: npx -y mcp-remote URL [--header ...], the token in
// its environment.
json::Sorted mcp_remote_entry(const ConnectorEndpoint& endpoint, std::string_view client_id)
{
    json::Sorted args
        = json::Sorted::array({ "-y", "mcp-remote", client_url(endpoint, client_id) });
    json::Sorted entry { { "command", "npx" } };
    if (!endpoint.token.empty()) {
        args.push_back("--header");
        args.push_back(header_argument());
        entry["env"] = json::Sorted { { std::string(auth_variable), bearer(endpoint) } };
    }
    entry["args"] = std::move(args);
    return entry;
}

// HTTP transport straight to the endpoint; the token, when set, goes in a headers object rather
// than an environment.
json::Sorted openclaw_entry(const ConnectorEndpoint& endpoint)
{
    json::Sorted entry { { "transport", "streamable-http" },
        { "url", client_url(endpoint, "openclaw") } };
    if (!endpoint.token.empty())
        entry["headers"] = json::Sorted { { "Authorization", bearer(endpoint) } };
    return entry;
}

// A JSON client file gets `pet` under the objects named by `path` (created when absent) and is
// rewritten whole, keys sorted.
ConfigEdit edit_json_config(std::string_view text, bool missing,
    std::initializer_list<const char*> path, json::Sorted entry, const EntryMarks& marks)
{
    // A missing file starts from an empty object, so the path objects and the entry are all
    // created.
    json::Sorted root = json::Sorted::object();
    if (!missing) {
        // The strict reader refuses what a careless rewrite could lose (duplicate keys, trailing
        // text).
        auto document = json::parse(text);
        // json::parse only validates and checks that the root is an object. json::Sorted::parse
        // builds the tree that is edited and written back.
        if (document.is_error())
            return { EntryEdit::Invalid, std::nullopt, "not valid JSON" };
        if (!document.value().root().is_object())
            return { EntryEdit::Invalid, std::nullopt, "not a JSON object" };
        root = json::Sorted::parse(text);
    }
    json::Sorted* servers = &root;
    // Each object on the path is walked or created. For OpenClaw, a file whose mcp is an array
    // stops here as Unplaceable with "mcp is not an object", and nothing is written.
    for (const char* key : path) {
        auto found = servers->find(key);
        if (found == servers->end())
            servers = &((*servers)[key] = json::Sorted::object());
        else if (found->is_object())
            servers = &*found;
        else
            return { EntryEdit::Unplaceable, std::nullopt, std::string(key) + " is not an object" };
    }
    EntryEdit outcome = EntryEdit::Added;
    // The marker is tested before the legacy URL because the current URL on port 9420 begins with
    // the legacy one. An old entry containing client=openclaw is Current if equal and Replaced
    // otherwise. One with only the bare legacy URL is Upgraded. One with neither keeps Added.
    if (auto old = servers->find("pet"); old != servers->end()) {
        auto old_text = json::write_compact(*old);
        if (old_text.find(marks.marker) != std::string::npos)
            outcome = *old == entry ? EntryEdit::Current : EntryEdit::Replaced;
        else if (old_text.find(marks.legacy_url) != std::string::npos)
            outcome = EntryEdit::Upgraded;
    }
    (*servers)["pet"] = std::move(entry);
    // The new text must pass the strict reader and rebuild exactly the edited tree; otherwise no
    // text is returned to write.
    auto edited = json::write_pretty(root) + "\n";
    if (json::parse(edited).is_error() || json::Sorted::parse(edited) != root)
        return { EntryEdit::Unplaceable, std::nullopt,
            "the rewritten text would not read back as the same settings" };
    // The rewritten text comes back even for Current, so the caller still has something to write.
    return { outcome, std::move(edited), {} };
}

// The Codex entry: the bridge, with the token (when there is one) in its environment.
TomlEntry codex_entry(const ConnectorEndpoint& endpoint)
{
    // TOML values are held as source text: args becomes an array literal with each string run
    // through quoted_text, and env becomes an inline table.
    std::string args = "[\"-y\", \"mcp-remote\", " + quoted_text(client_url(endpoint, "codex"));
    if (!endpoint.token.empty())
        args += ", \"--header\", " + quoted_text(header_argument());
    args += "]";
    TomlEntry entry { { "command", "\"npx\"" }, { "args", args } };
    if (!endpoint.token.empty())
        entry.emplace_back("env",
            "{ " + std::string(auth_variable) + " = " + quoted_text(bearer(endpoint)) + " }");
    return entry;
}

YamlEntry hermes_entry(const ConnectorEndpoint& endpoint)
{
    // Each item holds a key, a value and nested items. headers has no value of its own and holds
    // Authorization one level down.
    YamlEntry entry { { "url", quoted_text(client_url(endpoint, "hermes")), {} } };
    if (!endpoint.token.empty())
        entry.push_back(
            { "headers", {}, { { "Authorization", quoted_text(bearer(endpoint)), {} } } });
    return entry;
}

enum class FileClient {
    ClaudeDesktop,
    Codex,
    OpenClaw,
    Hermes,
};

struct FileClientInfo {
    std::string_view id;
    fs::path folder;
    std::string_view file_name;
};

// The folder decides whether a client counts as installed; the file name is joined to it for the
// path. The final return is reached only for a value outside the enum.
FileClientInfo info_of(FileClient client, const fs::path& home)
{
    switch (client) {
    case FileClient::ClaudeDesktop:
        return { "claude-desktop", claude_desktop_folder(home), "claude_desktop_config.json" };
    case FileClient::Codex:
        return { "codex", agent_brain::codex_folder(home), "config.toml" };
    case FileClient::OpenClaw:
        return { "openclaw", home / ".openclaw", "openclaw.json" };
    case FileClient::Hermes:
        return { "hermes", home / ".hermes", "config.yaml" };
    }
    return {};
}

// JSON edits need to know whether the file was absent; the TOML and YAML editors work from the
// text alone.
ConfigEdit plan_edit(FileClient client, const ClientFile& file, const ConnectorEndpoint& endpoint)
{
    bool missing = file.state == ClientFile::State::Missing;
    switch (client) {
    case FileClient::ClaudeDesktop:
        return edit_json_config(file.text, missing, { "mcpServers" },
            mcp_remote_entry(endpoint, "claude-desktop"), marks_for(endpoint, "claude-desktop"));
    case FileClient::Codex:
        return edit_codex_config(file.text, codex_entry(endpoint), marks_for(endpoint, "codex"));
    case FileClient::OpenClaw:
        return edit_json_config(file.text, missing, { "mcp", "servers" }, openclaw_entry(endpoint),
            marks_for(endpoint, "openclaw"));
    case FileClient::Hermes:
        return edit_hermes_config(file.text, hermes_entry(endpoint), marks_for(endpoint, "hermes"));
    }
    return {};
}

enum class Purpose {
    // The user's request: every client found gets the entry.
    ConnectAll,
    // An agent program the brain starts to use: written back even when the entry was in place.
    ConnectOne,
    // Start-up: only entries of ours that are out of date change.
    Refresh,
};

enum class LeftAlone {
    No,
    Unreadable,
    Unplaceable,
};

struct FileRun {
    EntryEdit edit { EntryEdit::Unplaceable };
    // The entry stands in the file now.
    bool in_place { false };
    LeftAlone left_alone { LeftAlone::No };
};

// Unreadable files and failed edits are logged to stderr and never written. Under Refresh, Added
// (no entry of ours yet) is neither written nor in place, and Current counts as in place without a
// write. Under the other purposes, Added, Current, Replaced and Upgraded are all written. Theirs
// is never written.
FileRun run_file_client(
    const fs::path& path, FileClient client, const ConnectorEndpoint& endpoint, Purpose purpose)
{
    auto file = read_client_file(path);
    if (file.state == ClientFile::State::Unreadable) {
        std::fprintf(
            stderr, "[connectors] %s cannot be read as text; left as it was\n", path.c_str());
        return { EntryEdit::Invalid, false, LeftAlone::Unreadable };
    }
    auto edit = plan_edit(client, file, endpoint);
    switch (edit.outcome) {
    case EntryEdit::Invalid:
    case EntryEdit::Unplaceable:
        std::fprintf(
            stderr, "[connectors] %s: %s; left as it was\n", path.c_str(), edit.reason.c_str());
        // Invalid (the file does not parse) goes to the unreadable list, Unplaceable to the
        // unplaceable one.
        return { edit.outcome, false,
            edit.outcome == EntryEdit::Invalid ? LeftAlone::Unreadable : LeftAlone::Unplaceable };
    case EntryEdit::Theirs:
        return { edit.outcome, false, LeftAlone::No };
    case EntryEdit::Added:
        if (purpose == Purpose::Refresh)
            return { edit.outcome, false, LeftAlone::No };
        break;
    case EntryEdit::Current:
        if (purpose == Purpose::Refresh)
            return { edit.outcome, true, LeftAlone::No };
        break;
    case EntryEdit::Replaced:
    case EntryEdit::Upgraded:
        break;
    }
    // An entry already in place is written back as it is: the writer skips a file that would not
    // change, and takes the permissions off one that shows a token to others.
    std::optional<std::string> text = std::move(edit.text);
    if (!text && file.state == ClientFile::State::Read)
        text = file.text;
    if (!text)
        return { edit.outcome, true, LeftAlone::No };
    // A failed write leaves the entry out of place but in neither left-alone list, so the report
    // says nothing of this file.
    if (!write_config_with_backup(path, *text, secrecy_of(endpoint))) {
        std::fprintf(
            stderr, "[connectors] %s could not be written; left as it was\n", path.c_str());
        return { edit.outcome, false, LeftAlone::No };
    }
    return { edit.outcome, true, LeftAlone::No };
}

// Claude Desktop and OpenClaw add a suffix for Current and Replaced. Codex and Hermes add one for
// Current and another for Upgraded. Other outcomes, Added included, give the plain name. Nothing
// comes back only for a value outside the enum.
std::optional<std::string> label_of(FileClient client, EntryEdit edit)
{
    switch (client) {
    case FileClient::ClaudeDesktop:
        if (edit == EntryEdit::Current || edit == EntryEdit::Replaced)
            return "Claude 桌面（已刷新）";
        return "Claude 桌面";
    case FileClient::OpenClaw:
        if (edit == EntryEdit::Current || edit == EntryEdit::Replaced)
            return "OpenClaw（已接过）";
        return "OpenClaw";
    case FileClient::Codex:
    case FileClient::Hermes: {
        std::string name = client == FileClient::Codex ? "Codex" : "Hermes";
        if (edit == EntryEdit::Current)
            return name + "（已接过）";
        if (edit == EntryEdit::Upgraded)
            return name + "（已升级标识）";
        return name;
    }
    }
    return std::nullopt;
}

// A client whose folder is absent is skipped with no trace in the report, and the folder is not
// created here. Files are named by display name, e.g. "Codex 的 config.toml".
void run_into_report(FileClient client, const fs::path& home, const ConnectorEndpoint& endpoint,
    Purpose purpose, ConnectReport& report)
{
    auto info = info_of(client, home);
    if (!folder_exists(info.folder))
        return;
    auto run = run_file_client(info.folder / info.file_name, client, endpoint, purpose);
    auto what = client_name_for_id(info.id) + " 的 " + std::string(info.file_name);
    if (run.left_alone == LeftAlone::Unreadable)
        report.unreadable.push_back(what);
    else if (run.left_alone == LeftAlone::Unplaceable)
        report.unplaceable.push_back(what);
    if (!run.in_place)
        return;
    // Only an entry in place counts as connected; a label follows whenever label_of gives one.
    report.connected.emplace_back(info.id);
    if (auto label = label_of(client, run.edit))
        report.labels.push_back(*label);
}

// Any user-scope pet entry is removed first, whatever that run returns, so the add that follows
// starts from no entry. Success needs the add process to have run and reported success.
bool connect_claude_code(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    auto program = find_claude_cli(home);
    Command remove;
    remove.argv = { program, "mcp", "remove", "--scope", "user", "pet" };
    (void)run(remove, claude_mcp_deadline);
    Command add;
    if (endpoint.token.empty()) {
        add.argv = { program, "mcp", "add", "--transport", "http", "--scope", "user", "pet",
            client_url(endpoint, "claude-code") };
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

ConnectReport connect_agents(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    std::lock_guard lock(connectors_lock());
    ConnectReport report;
    // An unusable endpoint yields an empty report, just as if no client were found.
    if (endpoint.port == 0 || !token_can_be_sent(endpoint.token))
        return report;
    run_into_report(FileClient::ClaudeDesktop, home, endpoint, Purpose::ConnectAll, report);
    run_into_report(FileClient::Codex, home, endpoint, Purpose::ConnectAll, report);
    // Claude Code runs between Codex and OpenClaw, so the labels keep the promised order. It has
    // no folder check and counts as connected only when its add succeeds.
    if (connect_claude_code(home, endpoint)) {
        report.labels.emplace_back("Claude Code");
        report.connected.emplace_back("claude-code");
    }
    run_into_report(FileClient::OpenClaw, home, endpoint, Purpose::ConnectAll, report);
    run_into_report(FileClient::Hermes, home, endpoint, Purpose::ConnectAll, report);
    return report;
}

bool connect_client(
    const fs::path& home, std::string_view agent_id, const ConnectorEndpoint& endpoint)
{
    std::lock_guard lock(connectors_lock());
    if (endpoint.port == 0 || !token_can_be_sent(endpoint.token))
        return false;
    // Claude Code needs no folder. For Codex and Hermes the folder is created first, unlike in
    // connect_agents, so a fresh install still gets the entry. A folder that cannot be made gives
    // false.
    if (agent_id == "claude-code")
        return connect_claude_code(home, endpoint);
    FileClient client;
    if (agent_id == "codex")
        client = FileClient::Codex;
    else if (agent_id == "hermes")
        client = FileClient::Hermes;
    else
        return false;
    auto info = info_of(client, home);
    std::error_code error;
    fs::create_directories(info.folder, error);
    if (error || !folder_exists(info.folder))
        return false;
    return run_file_client(info.folder / info.file_name, client, endpoint, Purpose::ConnectOne)
        .in_place;
}

// Only the four file clients, and only entries already ours, change; Claude Code is not run here.
ConnectReport refresh_connections(const fs::path& home, const ConnectorEndpoint& endpoint)
{
    std::lock_guard lock(connectors_lock());
    ConnectReport report;
    if (endpoint.port == 0 || !token_can_be_sent(endpoint.token))
        return report;
    for (auto client :
        { FileClient::ClaudeDesktop, FileClient::Codex, FileClient::OpenClaw, FileClient::Hermes })
        run_into_report(client, home, endpoint, Purpose::Refresh, report);
    return report;
}

}
