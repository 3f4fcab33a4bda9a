/*
 * Tests the client connectors against a temporary home whose PATH holds only a bin folder and the
 * system folders. The calls under test are connect_agents, connect_client, refresh_connections and
 * replace_client_file, plus the command and tray wrappers. ConnectorsTest provides each client's
 * config path and can install a shell script named claude that logs its arguments. Tests compare
 * exact file text, report labels, the unreadable and unplaceable lists, .pet-backup files and
 * permission bits. Table-driven cases cover JSON, TOML and YAML shapes. ConnectCommandTest adds a
 * headless shell and managed states to check what the pet says and which events and approvals
 * follow, and some tests also ask an installed client program to read the written entry.
 */
#include "agent_cli_path.h"
#include "common/temp_home.h"
#include "common/unguarded.h"
#include "mcp/agents_state.h"
#include "mcp/connectors.h"
#include "mcp/connectors_command.h"
#include "mcp/connectors_file.h"
#include "mcp/mcp_server_state.h"
#include "platform/headless/headless_shell.h"
#include "support/files.h"
#include "support/json.h"
#include "support/managed_states.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace qm::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// read_if_exists yields a result holding an optional text. Unwrapping the result and mapping an
// absent file to "<missing>" lets backup checks compare absence as a plain string, as the codex
// and hermes case loops do for unchanged files.
std::string read_text(const fs::path& path)
{
    return files::read_if_exists(path).value().value_or("<missing>");
}

// Parent folders are created first, so tests can write a config file whose client folder does not
// exist yet. Binary mode writes the bytes exactly as given, which the CRLF and byte-order-mark
// cases rely on.
void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the object's lifetime. On destruction it restores the earlier
// value, or unsets the variable if there was none. Only the name pointer is kept, so it must
// outlive the object, as string literals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        // The old value is copied into a string before setenv runs, since the pointer getenv
        // returns may not stay valid once the environment changes.
        if (const char* old = std::getenv(name))
            m_saved = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_saved)
            ::setenv(m_name, m_saved->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty means the variable was unset at construction, which makes the destructor call unsetenv
    // instead of restoring a value.
    std::optional<std::string> m_saved;
};

// A temporary HOME whose PATH holds only the system folders and a bin folder of stand-ins, and
// no CODEX_HOME: the clients are the ones the test makes.
class ConnectorsTest : public ::testing::Test {
public:
    // m_home is declared before m_path, so it is built first and its bin path exists when PATH is
    // composed. In reverse order at the end, PATH is restored before the temporary home goes away.
    // The bin folder comes first in PATH, ahead of /usr/bin and /bin.
    ConnectorsTest()
        : m_path("PATH", (m_home.path() / "bin").string() + ":/usr/bin:/bin")
    {
        ::unsetenv("CODEX_HOME");
        fs::create_directories(m_home.path() / "bin");
    }

    fs::path home() const { return m_home.path(); }
    // Each helper gives one client's config path under the temporary home. Tests write these
    // files, or just their folders, to make a client count as present for connect_agents.
    fs::path desktop_file() const { return home() / ".config/Claude/claude_desktop_config.json"; }
    fs::path codex_file() const { return home() / ".codex/config.toml"; }
    fs::path openclaw_file() const { return home() / ".openclaw/openclaw.json"; }
    fs::path hermes_file() const { return home() / ".hermes/config.yaml"; }
    fs::path claude_log() const { return home() / "claude-runs.log"; }

    // The four folders alone, with no files, are enough for connect_agents to write fresh files
    // into them, as the first test's labels show.
    void install_all_folders()
    {
        for (auto folder : { ".config/Claude", ".codex", ".openclaw", ".hermes" })
            fs::create_directories(home() / folder);
    }

    // A stand-in `claude` where find_claude_cli looks first: logs its arguments, and its "add"
    // exits with the given status.
    void install_claude(int add_status = 0)
    {
        // The script appends "$*" to claude_log. With argv "mcp add ..." the second argument is
        // add or add-json, and only those exit with add_status, so the remove run always exits 0.
        // For add-json, the piped standard input is appended after the argument line.
        auto script = home() / ".local/bin/claude";
        // What add-json reads from standard input is logged on the line after its arguments.
        write_text(script,
            "#!/bin/sh\nlog='" + claude_log().string()
                + "'\necho \"$*\" >> \"$log\"\n"
                  "[ \"$2\" = add-json ] && { cat >> \"$log\"; echo >> \"$log\"; }\n"
                  "case \"$2\" in add|add-json) exit "
                + std::to_string(add_status) + ";; esac\nexit 0\n");
        // owner_all gives mode 0700, so the test user can execute the script.
        fs::permissions(script, fs::perms::owner_all);
    }

    std::vector<std::string> connect(const ConnectorEndpoint& endpoint = {})
    {
        return connect_agents(home(), endpoint).labels;
    }

    testing::TempHome m_home;
    ScopedEnv m_path;
};

// A fresh run writes each file with only the pet entry, and the labels come in a fixed client
// order. The JSON output uses two-space indents with sorted keys, so args precedes command. Files
// that did not exist start with a blank line before the TOML table or the YAML section.
TEST_F(ConnectorsTest, every_client_gets_its_exact_entry_when_fresh)
{
    install_all_folders();
    install_claude();
    EXPECT_THAT(
        connect(), ElementsAre("Claude 桌面", "Codex", "Claude Code", "OpenClaw", "Hermes"));

    EXPECT_EQ(read_text(desktop_file()),
        "{\n  \"mcpServers\": {\n    \"pet\": {\n      \"args\": [\n        \"-y\",\n        "
        "\"mcp-remote\",\n"
        "        \"http://127.0.0.1:9420/mcp?client=claude-desktop\"\n      ],\n      \"command\": "
        "\"npx\"\n"
        "    }\n  }\n}\n");
    EXPECT_EQ(read_text(codex_file()),
        "\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp?client=codex\"]\n");
    EXPECT_EQ(read_text(openclaw_file()),
        "{\n  \"mcp\": {\n    \"servers\": {\n      \"pet\": {\n        \"transport\": "
        "\"streamable-http\",\n"
        "        \"url\": \"http://127.0.0.1:9420/mcp?client=openclaw\"\n      }\n    }\n  }\n}\n");
    EXPECT_EQ(read_text(hermes_file()),
        "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
    // The claude script is run twice, remove first and then add. Without a token, plain add takes
    // the URL as an argument; with a token, add-json is used instead, as a later test shows.
    EXPECT_EQ(read_text(claude_log()),
        "mcp remove --scope user pet\nmcp add --transport http --scope user pet "
        "http://127.0.0.1:9420/mcp?client=claude-code\n");
}

// On the second run, the codex and hermes text must stay byte-identical and be labelled as already
// connected. The desktop label carries its own suffix, and the claude script is run again under
// its plain label.
TEST_F(ConnectorsTest, a_second_run_finds_every_client_already_connected)
{
    install_all_folders();
    install_claude();
    (void)connect();
    auto codex_before = read_text(codex_file());
    auto hermes_before = read_text(hermes_file());
    EXPECT_THAT(connect(),
        ElementsAre("Claude 桌面（已刷新）", "Codex（已接过）", "Claude Code", "OpenClaw（已接过）",
            "Hermes（已接过）"));
    EXPECT_EQ(read_text(codex_file()), codex_before);
    EXPECT_EQ(read_text(hermes_file()), hermes_before);
}

// Entries pointing at the bare /mcp URL, with no client query, are rewritten in place to add
// ?client=<id>. They get the upgrade label, and the user's model line and the layout around the
// entry stay.
TEST_F(ConnectorsTest, entries_of_older_versions_are_upgraded_to_name_their_client)
{
    write_text(codex_file(),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp\"]\n");
    write_text(hermes_file(), "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp\"\n");
    EXPECT_THAT(connect(), ElementsAre("Codex（已升级标识）", "Hermes（已升级标识）"));
    EXPECT_EQ(read_text(codex_file()),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp?client=codex\"]\n");
    EXPECT_EQ(read_text(hermes_file()),
        "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
}

// Only the pet entry is replaced; the user's keys and the sibling "files" server stay. Keys come
// out sorted, so "a" opens the document: "{", newline and two spaces put its quote at offset 4.
TEST_F(ConnectorsTest, the_users_other_settings_stay_and_json_keys_come_out_sorted)
{
    write_text(desktop_file(),
        R"({"theme":"dark","mcpServers":{"files":{"command":"fs-server"},"pet":{"command":"old"}},"a":1})");
    EXPECT_THAT(connect(), ElementsAre("Claude 桌面"));
    auto root = json::Sorted::parse(read_text(desktop_file()));
    EXPECT_EQ(root["theme"], "dark");
    EXPECT_EQ(root["a"], 1);
    EXPECT_EQ(root["mcpServers"]["files"]["command"], "fs-server");
    EXPECT_EQ(root["mcpServers"]["pet"]["command"], "npx");
    EXPECT_EQ(read_text(desktop_file()).find("\"a\""), 4u);
}

// Each case writes one bad file and expects no labels and byte-identical text. The case then
// deletes the client's folder, so the next case starts with no client found.
TEST_F(ConnectorsTest, a_file_that_cannot_be_read_or_parsed_is_left_untouched)
{
    struct Case {
        const char* name;
        // A pointer to one of the fixture's path helpers, called through this in the loop, so one
        // table can cover several clients' files.
        fs::path (ConnectorsTest::*file)() const;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "desktop syntax error", &ConnectorsTest::desktop_file, "{\"mcpServers\": {" },
        { "desktop not an object", &ConnectorsTest::desktop_file, "[1, 2]" },
        { "desktop duplicate key", &ConnectorsTest::desktop_file,
            R"({"mcpServers": {}, "mcpServers": {}})" },
        { "desktop servers not an object", &ConnectorsTest::desktop_file, R"({"mcpServers": []})" },
        { "openclaw mcp not an object", &ConnectorsTest::openclaw_file, R"({"mcp": 5})" },
        { "openclaw servers not an object", &ConnectorsTest::openclaw_file,
            R"({"mcp": {"servers": "x"}})" },
        { "codex not UTF-8", &ConnectorsTest::codex_file, "model = \"\xff\"\n" },
        { "hermes not UTF-8", &ConnectorsTest::hermes_file, "a: \xfe\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (this->*c.file)();
        write_text(path, c.text);
        EXPECT_THAT(connect(), IsEmpty());
        EXPECT_EQ(read_text(path), c.text);
        // Removing the folder, not just the file, also clears any backup and keeps that client
        // from being detected in later cases.
        fs::remove_all(path.parent_path());
    }
    // A folder where the file should be: it cannot be read.
    fs::create_directories(codex_file());
    EXPECT_THAT(connect(), IsEmpty());
    // The directory still stands, so the connector neither wrote a file there nor removed it.
    EXPECT_TRUE(fs::is_directory(codex_file()));
}

// The hermes entry goes in as the first child of the top-level mcp_servers block, using that
// block's child indent. Where there is no such block, a new section is appended after a blank
// line. Flow mappings, lists, tab indents and a pet item of the user's own are refused, and the
// file stays as written.
TEST_F(ConnectorsTest, hermes_items_go_only_where_the_yaml_stays_valid)
{
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> after; // nothing: skipped, file unchanged
    };
    // item2 and item4 are the same entry at two- and four-space indents. In the "indented like the
    // first child" case, the indent comes from the first child, past the blank line and the
    // comment before it.
    const std::string item2 = "  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n";
    const std::string item4
        = "    pet:\n        url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n";
    const std::vector<Case> cases = {
        { "first under the block", "model: x\nmcp_servers:\n  git:\n    command: g\n",
            "model: x\nmcp_servers:\n" + item2 + "  git:\n    command: g\n" },
        { "a comment after the key", "mcp_servers:   # mine\n  git: {}\n",
            "mcp_servers:   # mine\n" + item2 + "  git: {}\n" },
        { "indented like the first child",
            "mcp_servers:\n\n    # servers\n    git:\n        command: g\n",
            "mcp_servers:\n" + item4 + "\n    # servers\n    git:\n        command: g\n" },
        { "an empty block", "mcp_servers:\nmodel: x\n", "mcp_servers:\n" + item2 + "model: x\n" },
        { "the key on the last line",
            "model: x\nmcp_servers:", "model: x\nmcp_servers:\n" + item2 },
        { "a flow mapping", "mcp_servers: {}\n", std::nullopt },
        // Only the top level's mcp_servers is the client's: the section goes there.
        { "only nested", "tools:\n  mcp_servers:\n    git: {}\n",
            "tools:\n  mcp_servers:\n    git: {}\n\nmcp_servers:\n" + item2 },
        { "a list", "mcp_servers:\n  - git\n", std::nullopt },
        { "a pet of the user's own", "mcp_servers:\n  git: {}\n  pet:\n    command: mine\n",
            std::nullopt },
        { "tab indentation", "mcp_servers:\n\tgit: {}\n", std::nullopt },
    };
    // The file is overwritten for each case. A refused case must report no label and keep the
    // exact old text.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(hermes_file(), c.before);
        auto labels = connect();
        if (c.after) {
            EXPECT_THAT(labels, ElementsAre("Hermes"));
            EXPECT_EQ(read_text(hermes_file()), *c.after);
        } else {
            EXPECT_THAT(labels, IsEmpty());
            EXPECT_EQ(read_text(hermes_file()), c.before);
        }
    }
}

// The write goes through the symlink to its target. The link itself remains, the target gets the
// entry and keeps its mode, and no .pet-new sibling is left next to the target.
TEST_F(ConnectorsTest, a_symlinked_file_is_written_through_and_keeps_its_mode)
{
    auto dotfiles = home() / "dotfiles/codex.toml";
    write_text(dotfiles, "model = \"o4\"\n");
    fs::permissions(
        dotfiles, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directories(codex_file().parent_path());
    fs::create_symlink("../dotfiles/codex.toml", codex_file());

    EXPECT_THAT(connect(), ElementsAre("Codex"));
    EXPECT_TRUE(fs::is_symlink(codex_file()));
    EXPECT_NE(read_text(dotfiles).find("client=codex"), std::string::npos);
    struct stat info { };
    ASSERT_EQ(::stat(dotfiles.c_str(), &info), 0);
    // 0640 is owner read/write plus group read, as set above. With no token in the endpoint, the
    // mode here stays as it was.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(home() / "dotfiles/codex.toml.pet-new"));
}

// Returns the permission bits, or 07777 when stat fails. No test expects 07777, so a missing file
// fails any mode check.
mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// Which report list, if any, a refused case should appear in; No means neither list.
enum class LeftAlone {
    No,
    Unreadable,
    Unplaceable,
};

// Which of the report's lists names the file; "" for none.
std::string left_alone_list(const ConnectReport& report, const std::string& what)
{
    auto has = [&what](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), what) != list.end();
    };
    // unreadable is checked first, so a name present in both lists reports as unreadable.
    return has(report.unreadable) ? "unreadable" : has(report.unplaceable) ? "unplaceable" : "";
}

// Maps the expected LeftAlone to the same strings left_alone_list returns, so each case can
// compare the two with one EXPECT_EQ.
std::string list_name(LeftAlone left)
{
    return left == LeftAlone::Unreadable ? "unreadable"
        : left == LeftAlone::Unplaceable ? "unplaceable"
                                         : "";
}

// What the real Codex reads as its "pet" server from the config.toml in `home`, when it is
// installed.
std::optional<json::Sorted> codex_reads_pet(const fs::path& home)
{
    // agent_cli gives nothing when the client program is not installed, and callers then skip this
    // cross-check.
    auto codex = testing::agent_cli("codex");
    if (!codex)
        return std::nullopt;
    Command command;
    command.argv = { codex->string(), "mcp", "get", "pet", "--json" };
    // HOME and CODEX_HOME point the real program at the temporary home, so it reads the file the
    // test just wrote.
    command.env_overrides
        = { { "HOME", home.string() }, { "CODEX_HOME", (home / ".codex").string() } };
    auto outcome = run(command, std::chrono::seconds(60));
    // A failure comes back as a JSON string holding the error message, not as nullopt. The
    // caller's comparison then fails and prints it through dump instead of being skipped.
    if (outcome.is_error() || !outcome.value().success())
        return json::Sorted("codex failed: "
            + (outcome.is_error() ? outcome.error().message() : outcome.value().err));
    return json::Sorted::parse(outcome.value().out);
}

// Walks the whole home recursively, so a .pet-backup written beside any client's file is caught,
// even in folders the case did not touch.
bool backup_made(const fs::path& home)
{
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().extension() == ".pet-backup")
            return true;
    }
    return false;
}

// Each case starts from a fresh .codex folder holding one TOML text. It checks the label, the
// exact result and which report list names the file. A backup must hold the old text when the text
// changed and must be absent otherwise. A placed entry must also parse with toml++ with the client
// URL as the third arg.
TEST_F(ConnectorsTest, codex_files_of_every_toml_shape_get_the_entry_where_toml_allows_it)
{
    struct Case {
        const char* name;
        std::string before;
        // Nothing: no label, the file unchanged.
        std::optional<std::string> label;
        std::string after;
        LeftAlone left { LeftAlone::No };
    };
    const std::string url = "http://127.0.0.1:9420/mcp?client=codex";
    const std::string old_args = R"(["-y", "mcp-remote", "http://127.0.0.1:9420/mcp"])";
    const std::string args = R"(["-y", "mcp-remote", ")" + url + R"("])";
    // body is the table's two key lines. block adds the header in front; it is the form appended
    // at the end of the file when no existing place fits.
    const std::string body = "command = \"npx\"\nargs = " + args + "\n";
    // The inline form is used inside an inline mcp_servers table and to replace an inline pet =
    // {...} entry, where a table header cannot go.
    const std::string inline_pet = "{ command = \"npx\", args = " + args + " }";
    const std::string block = "[mcp_servers.pet]\n" + body;
    const std::string user_servers = R"(mcp_servers = { other = { command = "x", args = [] } })";
    // Notable outcomes. A user's own pet entry, quoted or inline, is overwritten with a plain
    // label. A dotted-key entry gets its args line replaced, and that line's comment goes. A
    // header inside a multi-line string does not count as the entry. An entry made only of a pet
    // sub-table loses the sub-table and gets the block appended at the end. CRLF files get CRLF
    // lines.
    const std::vector<Case> cases = {
        { "an inline mcp_servers", user_servers + "\n", "Codex",
            R"(mcp_servers = { other = { command = "x", args = [] }, pet = )" + inline_pet
                + " }\n" },
        { "an empty inline mcp_servers", "mcp_servers = {} # none yet\n", "Codex",
            "mcp_servers = { pet = " + inline_pet + " } # none yet\n" },
        { "a quoted key of the user's own", "[mcp_servers.\"pet\"]\ncommand = \"my-pet\"\n",
            "Codex", "[mcp_servers.\"pet\"]\n" + body },
        { "a quoted key pointing here", "[mcp_servers.\"pet\"]\n" + body, "Codex（已接过）",
            "[mcp_servers.\"pet\"]\n" + body },
        { "dotted keys at the top",
            "mcp_servers.other.command = \"x\"\nmcp_servers.other.args = []\n", "Codex",
            "mcp_servers.other.command = \"x\"\nmcp_servers.other.args = []\n\n" + block },
        { "the entry in dotted keys",
            "[mcp_servers]\npet.command = \"npx\"\npet.args = " + old_args + "  # old\n# after\n",
            "Codex（已升级标识）",
            "[mcp_servers]\npet.command = \"npx\"\npet.args = " + args + "\n# after\n" },
        { "an inline entry", "[mcp_servers]\npet = { command = \"old\" }  # mine\n", "Codex",
            "[mcp_servers]\npet = " + inline_pet + "  # mine\n" },
        { "the header inside a multi-line string",
            "notes = \"\"\"\n[mcp_servers.pet]\ncommand = \"no\"\n\"\"\"\n", "Codex",
            "notes = \"\"\"\n[mcp_servers.pet]\ncommand = \"no\"\n\"\"\"\n\n" + block },
        { "a multi-line string in the old entry",
            "[mcp_servers.pet]\ncommand = \"npx\"\nargs = " + old_args
                + "\nnote = '''\n[profiles.fake]\n'''\n\n[profiles.real]\nmodel = \"o4\"\n",
            "Codex（已升级标识）",
            "[mcp_servers.pet]\n" + body + "\n[profiles.real]\nmodel = \"o4\"\n" },
        { "comments and order",
            "# top\nmodel = \"o4\" # the model\n\n[mcp_servers.pet] # ours\ncommand = "
            "\"npx\"\nargs = "
                + old_args + "\n# kept\n\n[profiles.x]\nmodel = \"o3\"\n",
            "Codex（已升级标识）",
            "# top\nmodel = \"o4\" # the model\n\n[mcp_servers.pet] # ours\n" + body
                + "# kept\n\n[profiles.x]\nmodel = \"o3\"\n" },
        { "CRLF line ends", "model = \"o4\"\r\n[mcp_servers.git]\r\ncommand = \"g\"\r\n", "Codex",
            "model = \"o4\"\r\n[mcp_servers.git]\r\ncommand = "
            "\"g\"\r\n\r\n[mcp_servers.pet]\r\ncommand = \"npx\"\r\nargs = "
                + args + "\r\n" },
        { "an entry made only by its sub-table",
            "[mcp_servers.pet.env]\nX = \"1\"\n\n[profiles.x]\nmodel = \"o3\"\n", "Codex",
            "\n[profiles.x]\nmodel = \"o3\"\n\n" + block },
        { "other scripts before the place",
            "mcp_servers = { \"中文\" = { command = \"é\", args = [] } }\n", "Codex",
            "mcp_servers = { \"中文\" = { command = \"é\", args = [] }, pet = " + inline_pet
                + " }\n" },
        { "a byte order mark", "\xEF\xBB\xBF" + user_servers + "\n", "Codex",
            "\xEF\xBB\xBF"
            R"(mcp_servers = { other = { command = "x", args = [] }, pet = )"
                + inline_pet + " }\n" },
        { "no line feed at the end", "model = \"o4\"", "Codex", "model = \"o4\"\n" + block },
        { "the header alone on the last line", "[mcp_servers.pet]", "Codex",
            "[mcp_servers.pet]\n" + body },
        { "a file toml++ rejects", "model = \"o4\"\n[mcp_servers.pet]\ncommand = \n", std::nullopt,
            {}, LeftAlone::Unreadable },
        { "a table defined twice", "[profiles.a]\nmodel = \"x\"\n[profiles.a]\nmodel = \"y\"\n",
            std::nullopt, {}, LeftAlone::Unreadable },
        { "mcp_servers not a table", "mcp_servers = 5\n", std::nullopt, {},
            LeftAlone::Unplaceable },
        { "mcp_servers an array of tables", "[[mcp_servers]]\nname = \"x\"\n", std::nullopt, {},
            LeftAlone::Unplaceable },
        { "the entry not a table", "[mcp_servers]\npet = \"x\"\n", std::nullopt, {},
            LeftAlone::Unplaceable },
        { "dotted keys inside an inline mcp_servers", "mcp_servers = { pet.command = \"x\" }\n",
            std::nullopt, {}, LeftAlone::Unplaceable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(codex_file().parent_path());
        write_text(codex_file(), c.before);
        auto report = connect_agents(home(), {});
        // The report names this file by its client label plus its file name. Only refused cases
        // expect that name in one of the lists.
        EXPECT_EQ(left_alone_list(report, "Codex 的 config.toml"), list_name(c.left));
        if (!c.label) {
            EXPECT_THAT(report.labels, IsEmpty());
            EXPECT_EQ(read_text(codex_file()), c.before);
            EXPECT_FALSE(backup_made(home()));
            continue;
        }
        EXPECT_THAT(report.labels, ElementsAre(*c.label));
        EXPECT_EQ(read_text(codex_file()), c.after);
        // When the expected text equals the old one, nothing may be written and no backup may
        // appear. For example, the quoted key already pointing here must leave "<missing>".
        bool written = c.after != c.before;
        EXPECT_EQ(
            read_text(home() / ".codex/config.toml.pet-backup"), written ? c.before : "<missing>");

        // Reparsing with toml++ shows the written text is valid TOML and that mcp_servers.pet.args
        // holds three items, with the client-tagged URL last.
        auto parsed = toml::parse(read_text(codex_file()));
        auto* read_args = parsed.at_path("mcp_servers.pet.args").as_array();
        ASSERT_NE(read_args, nullptr);
        ASSERT_EQ(read_args->size(), 3u);
        EXPECT_EQ(read_args->at(2).value_or(std::string()), url);
        // Runs only when the client program is installed; it must read the same three args from
        // the file.
        if (auto entry = codex_reads_pet(home())) {
            EXPECT_EQ((*entry)["transport"]["args"], json::Sorted({ "-y", "mcp-remote", url }))
                << entry->dump();
        }
    }

    // The brain's connect refuses such a file too, and leaves it.
    write_text(codex_file(), "[mcp_servers.pet]\ncommand = \n");
    // connect_client returns false for a file toml++ rejects, and the text stays byte-identical.
    EXPECT_FALSE(connect_client(home(), "codex", {}));
    EXPECT_EQ(read_text(codex_file()), "[mcp_servers.pet]\ncommand = \n");
}

// The same loop as the TOML cases, for YAML. Placement keeps CRLF, a byte order mark and the
// comments around an old item, and ignores a section name inside a block scalar. A key given
// twice, a list at the top or an explicit null is unplaceable; a syntax error or two documents is
// unreadable.
TEST_F(ConnectorsTest, hermes_files_of_every_yaml_shape_get_the_entry_where_yaml_allows_it)
{
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> label;
        std::string after;
        LeftAlone left { LeftAlone::No };
    };
    const std::string url = "http://127.0.0.1:9420/mcp?client=hermes";
    const std::string item = "  pet:\n    url: \"" + url + "\"\n";
    // An item for a different port is replaced whole, with its extra keys and block scalar
    // dropped, and gets a plain label. An item that differs only by the missing client query gets
    // the upgrade label instead.
    const std::vector<Case> cases = {
        { "CRLF line ends", "model: x\r\nmcp_servers:\r\n  git:\r\n    command: g\r\n", "Hermes",
            "model: x\r\nmcp_servers:\r\n  pet:\r\n    url: \"" + url
                + "\"\r\n  git:\r\n    command: g\r\n" },
        { "the section's name inside a block scalar", "notes: |\n  mcp_servers:\n    fake: 1\n",
            "Hermes", "notes: |\n  mcp_servers:\n    fake: 1\n\nmcp_servers:\n" + item },
        { "an old item amid others, the comments kept",
            "mcp_servers:\n  git:\n    command: g\n  pet:   # ours\n    url: "
            "\"http://127.0.0.1:9420/mcp\"\n  # about files\n"
            "  files:\n    command: f\n",
            "Hermes（已升级标识）",
            "mcp_servers:\n  git:\n    command: g\n" + item
                + "  # about files\n  files:\n    command: f\n" },
        { "an item for another port, last, with a block scalar",
            "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9555/mcp?client=hermes\"\n    note: "
            "|\n      text\n\n# end\n",
            "Hermes", "mcp_servers:\n" + item + "\n# end\n" },
        { "comments only", "# nothing yet\n", "Hermes", "# nothing yet\n\nmcp_servers:\n" + item },
        { "other scripts before the place", "name: \"中文\"\nmcp_servers:\n  git: {}\n", "Hermes",
            "name: \"中文\"\nmcp_servers:\n" + item + "  git: {}\n" },
        { "a byte order mark", "\xEF\xBB\xBFmcp_servers:\n  git: {}\n", "Hermes",
            "\xEF\xBB\xBFmcp_servers:\n" + item + "  git: {}\n" },
        { "pointing here already", "mcp_servers:\n" + item, "Hermes（已接过）",
            "mcp_servers:\n" + item },
        { "a text yaml-cpp rejects", "mcp_servers:\n  git: [\n", std::nullopt, {},
            LeftAlone::Unreadable },
        { "a key twice", "mcp_servers:\n  git: {}\nmcp_servers:\n  x: {}\n", std::nullopt, {},
            LeftAlone::Unplaceable },
        { "two documents", "a: 1\n---\nb: 2\n", std::nullopt, {}, LeftAlone::Unreadable },
        { "a list at the top", "- a\n- b\n", std::nullopt, {}, LeftAlone::Unplaceable },
        { "an explicit null", "mcp_servers: ~\n", std::nullopt, {}, LeftAlone::Unplaceable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hermes_file().parent_path());
        write_text(hermes_file(), c.before);
        auto report = connect_agents(home(), {});
        EXPECT_EQ(left_alone_list(report, "Hermes 的 config.yaml"), list_name(c.left));
        if (!c.label) {
            EXPECT_THAT(report.labels, IsEmpty());
            EXPECT_EQ(read_text(hermes_file()), c.before);
            EXPECT_FALSE(backup_made(home()));
            continue;
        }
        EXPECT_THAT(report.labels, ElementsAre(*c.label));
        EXPECT_EQ(read_text(hermes_file()), c.after);
        bool written = c.after != c.before;
        EXPECT_EQ(
            read_text(home() / ".hermes/config.yaml.pet-backup"), written ? c.before : "<missing>");
        // yaml-cpp must read the written url back under mcp_servers.pet, so the inserted item is
        // valid YAML in the place the client reads.
        auto parsed = YAML::Load(read_text(hermes_file()));
        EXPECT_EQ(parsed["mcp_servers"]["pet"]["url"].as<std::string>(), url);
    }
}

// The desktop file keeps null, a float, non-ASCII text and 18446744073709551615 (the largest
// 64-bit unsigned value) through the rewrite, compared as parsed values. The other JSON client,
// whose servers value is null, is reported unplaceable and left byte-identical.
TEST_F(
    ConnectorsTest, json_files_keep_every_other_value_and_are_refused_where_the_entry_has_no_place)
{
    const std::string before
        = R"({"a": null, "b": [1.5, {"c": "中文"}, 18446744073709551615], "mcpServers": {"files": {"command": "fs"}}})";
    write_text(desktop_file(), before);
    write_text(openclaw_file(), R"({"mcp": {"servers": null}})");
    auto report = connect_agents(home(), {});
    EXPECT_THAT(report.labels, ElementsAre("Claude 桌面"));
    EXPECT_THAT(report.unplaceable, ElementsAre("OpenClaw 的 openclaw.json"));
    // The expectation is the old document with only mcpServers.pet added, so any lost or altered
    // value fails the comparison.
    auto expected = json::Sorted::parse(before);
    expected["mcpServers"]["pet"] = json::Sorted::parse(
        R"({"args": ["-y", "mcp-remote", "http://127.0.0.1:9420/mcp?client=claude-desktop"], "command": "npx"})");
    EXPECT_EQ(json::Sorted::parse(read_text(desktop_file())), expected);
    EXPECT_EQ(read_text(home() / ".config/Claude/claude_desktop_config.json.pet-backup"), before);
    EXPECT_EQ(read_text(openclaw_file()), R"({"mcp": {"servers": null}})");

    // A truncated document makes the desktop file unreadable. The report names it in the
    // unreadable list and the text stays as written.
    write_text(desktop_file(), "{\"mcpServers\": {\n");
    report = connect_agents(home(), {});
    EXPECT_THAT(report.unreadable, ElementsAre("Claude 桌面 的 claude_desktop_config.json"));
    EXPECT_EQ(read_text(desktop_file()), "{\"mcpServers\": {\n");
}

// The first rewrite of each file saves its prior text beside it as .pet-backup. A second run with
// nothing to change must not overwrite those backups with the connected text.
TEST_F(ConnectorsTest, every_rewrite_keeps_the_old_file_and_nothing_to_change_keeps_the_backup)
{
    install_all_folders();
    write_text(desktop_file(), R"({"theme": "dark"})");
    write_text(codex_file(), "model = \"o4\"\n");
    write_text(openclaw_file(), R"({"mcp": {}})");
    write_text(hermes_file(), "model: x\n");
    EXPECT_THAT(connect(), ElementsAre("Claude 桌面", "Codex", "OpenClaw", "Hermes"));
    const std::vector<std::pair<fs::path, std::string>> backups = {
        { home() / ".config/Claude/claude_desktop_config.json.pet-backup", R"({"theme": "dark"})" },
        { home() / ".codex/config.toml.pet-backup", "model = \"o4\"\n" },
        { home() / ".openclaw/openclaw.json.pet-backup", R"({"mcp": {}})" },
        { home() / ".hermes/config.yaml.pet-backup", "model: x\n" },
    };
    for (const auto& [backup, text] : backups)
        EXPECT_EQ(read_text(backup), text) << backup;

    // Nothing to change the second time: what the user had is still the backup.
    EXPECT_THAT(connect(),
        ElementsAre(
            "Claude 桌面（已刷新）", "Codex（已接过）", "OpenClaw（已接过）", "Hermes（已接过）"));
    for (const auto& [backup, text] : backups)
        EXPECT_EQ(read_text(backup), text) << backup;
}

// refresh_connections with a new endpoint rewrites each file that holds the entry. Each file gets
// the new port and token with no trace of the old token and mode 0600, and its backup holds the
// text from before the refresh. report.connected lists client ids, not labels.
TEST_F(ConnectorsTest, a_changed_port_or_token_reaches_every_client_file_that_holds_the_entry)
{
    install_all_folders();
    ASSERT_THAT(
        connect({ 9420, "old-token" }), ElementsAre("Claude 桌面", "Codex", "OpenClaw", "Hermes"));
    std::vector<std::pair<fs::path, std::string>> before;
    for (const auto& file : { desktop_file(), codex_file(), openclaw_file(), hermes_file() })
        before.emplace_back(file, read_text(file));

    ConnectorEndpoint moved { 9555, "new-token" };
    auto report = refresh_connections(home(), moved);
    EXPECT_THAT(report.connected, ElementsAre("claude-desktop", "codex", "openclaw", "hermes"));
    for (const auto& [file, old_text] : before) {
        SCOPED_TRACE(file.string());
        auto text = read_text(file);
        EXPECT_NE(text.find("127.0.0.1:9555/mcp?client="), std::string::npos);
        EXPECT_NE(text.find("Bearer new-token"), std::string::npos);
        EXPECT_EQ(text.find("old-token"), std::string::npos);
        EXPECT_EQ(mode_of(file), 0600u);
        auto backup = file;
        backup += ".pet-backup";
        EXPECT_EQ(read_text(backup), old_text);
    }
    // The real program must find the new token in the entry's env table, where the header argument
    // takes it from.
    if (auto entry = codex_reads_pet(home())) {
        EXPECT_EQ((*entry)["transport"]["env"],
            json::Sorted({ { "QUILLMOSS_MCP_AUTH", "Bearer new-token" } }))
            << entry->dump();
    }

    // Up to date: nothing is written again.
    for (const auto& [file, old_text] : before) {
        auto backup = file;
        backup += ".pet-backup";
        fs::remove(backup);
    }
    EXPECT_THAT(refresh_connections(home(), moved).connected,
        ElementsAre("claude-desktop", "codex", "openclaw", "hermes"));
    EXPECT_FALSE(backup_made(home()));
}

// refresh_connections only updates pet entries the connector itself wrote. A user's own pet entry,
// or a file with no entry, stays byte-identical with no backup, and connected stays empty.
TEST_F(ConnectorsTest, refreshing_adds_no_entry_and_leaves_entries_of_the_users_own)
{
    const std::vector<std::pair<fs::path, std::string>> files = {
        { desktop_file(), R"({"mcpServers": {"pet": {"command": "my-own-pet"}}})" },
        { codex_file(), "model = \"o4\"\n" },
        { openclaw_file(), "{}" },
        { hermes_file(), "mcp_servers:\n  pet:\n    command: mine\n" },
    };
    for (const auto& [file, text] : files)
        write_text(file, text);
    EXPECT_THAT(refresh_connections(home(), { 9555, "tok" }).connected, IsEmpty());
    for (const auto& [file, text] : files)
        EXPECT_EQ(read_text(file), text) << file;
    EXPECT_FALSE(backup_made(home()));
}

// The token never appears in argv. The npx-based files pass an --header naming an environment
// variable and hold the bearer value in env. The HTTP clients carry it in headers, and the claude
// script receives its JSON on standard input. The token contains a double quote, which checks
// escaping in JSON, TOML and YAML.
TEST_F(ConnectorsTest, the_port_and_token_reach_every_client_and_never_a_command_line)
{
    install_all_folders();
    install_claude();
    // Files of the user's own, readable by everyone: once they hold the token, by the user alone.
    write_text(codex_file(), "model = \"o4\"\n");
    write_text(desktop_file(), "{}");
    // These files start readable by everyone. Once they hold the token they must be 0600, which
    // the mode loop below checks for all four files.
    fs::permissions(codex_file(), fs::perms(0644));
    fs::permissions(desktop_file(), fs::perms(0644));
    ConnectorEndpoint endpoint { 9555, "s3cr\"et" };
    EXPECT_THAT(connect(endpoint),
        ElementsAre("Claude 桌面", "Codex", "Claude Code", "OpenClaw", "Hermes"));

    auto desktop = json::Sorted::parse(read_text(desktop_file()));
    EXPECT_EQ(desktop["mcpServers"]["pet"],
        json::Sorted::parse(
            R"({"command":"npx","args":["-y","mcp-remote","http://127.0.0.1:9555/mcp?client=claude-desktop",
            "--header","Authorization:${QUILLMOSS_MCP_AUTH}"],"env":{"QUILLMOSS_MCP_AUTH":"Bearer s3cr\"et"}})"));
    EXPECT_EQ(read_text(codex_file()),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9555/mcp?client=codex\", \"--header\", "
        "\"Authorization:${QUILLMOSS_MCP_AUTH}\"]\n"
        "env = { QUILLMOSS_MCP_AUTH = \"Bearer s3cr\\\"et\" }\n");
    EXPECT_EQ(json::Sorted::parse(read_text(openclaw_file()))["mcp"]["servers"]["pet"],
        json::Sorted::parse(
            R"({"headers":{"Authorization":"Bearer s3cr\"et"},"transport":"streamable-http",
            "url":"http://127.0.0.1:9555/mcp?client=openclaw"})"));
    EXPECT_EQ(read_text(hermes_file()),
        "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9555/mcp?client=hermes\"\n    "
        "headers:\n"
        "      Authorization: \"Bearer s3cr\\\"et\"\n");
    // Claude Code gets its entry on standard input.
    EXPECT_EQ(read_text(claude_log()),
        "mcp remove --scope user pet\nmcp add-json --scope user pet -\n"
        R"({"headers":{"Authorization":"Bearer s3cr\"et"},"type":"http","url":"http://127.0.0.1:9555/mcp?client=claude-code"})"
        "\n");
    // Every file holding the token ends up 0600, including the two that did not exist before the
    // run.
    for (const auto& file : { desktop_file(), codex_file(), openclaw_file(), hermes_file() })
        EXPECT_EQ(mode_of(file), 0600u) << file;

    // Connected: nothing to do for the text files.
    auto codex_before = read_text(codex_file());
    // With the same endpoint, the codex text must not change at all; the labels show which clients
    // were rewritten or left.
    EXPECT_THAT(connect(endpoint),
        ElementsAre("Claude 桌面（已刷新）", "Codex（已接过）", "Claude Code", "OpenClaw（已接过）",
            "Hermes（已接过）"));
    EXPECT_EQ(read_text(codex_file()), codex_before);

    // Another port and token: the pet's entries are replaced whole, no old token left behind.
    ConnectorEndpoint moved { 9556, "n3w" };
    // The expected labels differ by client, even though every file must end up with the new port
    // and token, as the loop below checks.
    EXPECT_THAT(connect(moved),
        ElementsAre(
            "Claude 桌面（已刷新）", "Codex", "Claude Code", "OpenClaw（已接过）", "Hermes"));
    for (const auto& file : { desktop_file(), codex_file(), openclaw_file(), hermes_file() }) {
        EXPECT_EQ(read_text(file).find("s3cr"), std::string::npos) << file;
        EXPECT_EQ(read_text(file).find("9555"), std::string::npos) << file;
        EXPECT_NE(read_text(file).find("Bearer n3w"), std::string::npos) << file;
    }
    // The user's model line stays first and the pet table comes right after it, so the replaced
    // entry keeps its place in the file.
    EXPECT_THAT(
        read_text(codex_file()), ::testing::StartsWith("model = \"o4\"\n\n[mcp_servers.pet]\n"));
}

// An older entry that put the bearer header literally in args is still taken as the connector's
// own, since it carries this endpoint's token, and it is replaced. args get the variable reference
// and an inline env is added. The entry's [mcp_servers.pet.env] sub-table is removed, while the
// later comment and table stay.
TEST_F(ConnectorsTest, an_entry_of_an_older_version_with_the_token_on_its_command_line_is_replaced)
{
    write_text(codex_file(),
        "[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp?client=codex\", "
        "\"--header\", \"Authorization: Bearer tok\"]\n\n[mcp_servers.pet.env]\nX = \"1\"\n\n# "
        "mine\n[other]\na = 1\n");
    write_text(hermes_file(),
        "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp\"\n  git:\n    command: g\n");
    EXPECT_THAT(connect({ 9420, "tok" }), ElementsAre("Codex", "Hermes（已升级标识）"));
    EXPECT_EQ(read_text(codex_file()),
        "[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp?client=codex\", "
        "\"--header\", \"Authorization:${QUILLMOSS_MCP_AUTH}\"]\nenv = { QUILLMOSS_MCP_AUTH = "
        "\"Bearer tok\" }\n\n# mine\n[other]\na = 1\n");
    EXPECT_EQ(read_text(hermes_file()),
        "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n    headers:\n"
        "      Authorization: \"Bearer tok\"\n  git:\n    command: g\n");

    // An entry of the user's own that names the pet but not the token is theirs: not connected.
    write_text(
        codex_file(), "[mcp_servers.mine]\nurl = \"http://127.0.0.1:9420/mcp?client=codex\"\n");
    write_text(hermes_file(), "mcp_servers:\n  pet:\n    command: mine\n");
    // Neither file is touched: the TOML server under another name and the YAML pet with the user's
    // own command are left alone, and no label is reported.
    EXPECT_THAT(connect({ 9420, "tok" }), IsEmpty());
    EXPECT_EQ(read_text(hermes_file()), "mcp_servers:\n  pet:\n    command: mine\n");
}

// With port 0, no client file is created and connect_client returns false. The claude script is
// never run either, so its log does not exist.
TEST_F(ConnectorsTest, without_a_known_port_nothing_is_written)
{
    install_all_folders();
    install_claude();
    EXPECT_THAT(connect({ 0, "tok" }), IsEmpty());
    EXPECT_FALSE(connect_client(home(), "codex", { 0, "tok" }));
    EXPECT_FALSE(fs::exists(codex_file()));
    EXPECT_FALSE(fs::exists(desktop_file()));
    EXPECT_FALSE(fs::exists(claude_log()));
}

// With add exiting 1, the claude script yields no label even though its remove run succeeded.
// Reinstalling with status 0 overwrites the script, and the same call then counts it.
TEST_F(ConnectorsTest, claude_code_counts_only_when_its_add_run_succeeds)
{
    install_claude(1);
    EXPECT_THAT(connect(), IsEmpty());
    install_claude(0);
    EXPECT_THAT(connect(), ElementsAre("Claude Code"));
}

TEST_F(ConnectorsTest, connecting_one_agent_program_keeps_a_backup)
{
    // Hermes without its folder: created, the section alone, no backup of a file that was not
    // there.
    EXPECT_TRUE(connect_client(home(), "hermes", {}));
    EXPECT_EQ(read_text(hermes_file()),
        "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
    EXPECT_FALSE(fs::exists(home() / ".hermes/config.yaml.pet-backup"));

    write_text(codex_file(), "model = \"o4\"\n");
    // Connecting a single client backs up the existing codex file just as connect_agents does.
    EXPECT_TRUE(connect_client(home(), "codex", {}));
    EXPECT_EQ(read_text(home() / ".codex/config.toml.pet-backup"), "model = \"o4\"\n");
    auto connected = read_text(codex_file());
    // Already in place: nothing to write, and the backup still holds what the user had.
    EXPECT_TRUE(connect_client(home(), "codex", {}));
    EXPECT_EQ(read_text(codex_file()), connected);
    EXPECT_EQ(read_text(home() / ".codex/config.toml.pet-backup"), "model = \"o4\"\n");

    install_claude();
    EXPECT_TRUE(connect_client(home(), "claude-code", {}));
    // connect_client returns false for openclaw here, where no openclaw folder exists, whereas
    // hermes's missing folder was created above.
    EXPECT_FALSE(connect_client(home(), "openclaw", {}));

    // With a token, the backup (which may hold an older one) is the user's alone as well.
    fs::permissions(codex_file(), fs::perms(0644));
    // With a token, both the rewritten file and its backup get mode 0600, even though the file was
    // 0644 beforehand.
    EXPECT_TRUE(connect_client(home(), "codex", { 9420, "tok" }));
    EXPECT_EQ(mode_of(codex_file()), 0600u);
    EXPECT_EQ(mode_of(home() / ".codex/config.toml.pet-backup"), 0600u);

    fs::remove(hermes_file());
    fs::create_directories(hermes_file());
    // A directory standing at the file's path cannot be read or replaced, so connect_client
    // returns false.
    EXPECT_FALSE(connect_client(home(), "hermes", {}));
}

// replace_client_file writes the new text through a .pet-new sibling. With a folder standing at
// that name, the call returns false and the original file keeps its text.
TEST(ConnectorFiles, a_failed_replacement_leaves_the_original)
{
    testing::TempHome home;
    auto path = home.path() / "config.toml";
    write_text(path, "original\n");
    // The temporary sibling cannot be created where a folder of that name stands.
    fs::create_directories(home.path() / "config.toml.pet-new/x");
    EXPECT_FALSE(replace_client_file(path, "new\n"));
    EXPECT_EQ(read_text(path), "original\n");
}

// Adds a headless shell, whose emitted events the tests read back, and a managed-state store. Both
// go into the AppHandle the command functions take.
class ConnectCommandTest : public ConnectorsTest {
protected:
    // Builds a new handle on each call, pointing at the fixture's own shell and states, so events
    // and states accumulate across calls in one test.
    AppHandle app() { return AppHandle { &m_shell, &m_states, nullptr }; }

    platform::headless::HeadlessShell m_shell;
    ManagedStates m_states;
};

// With no client found, the command returns the sad line as a JSON string. It also emits exactly
// one pbp-command event with the same text, type "say", emotion "sad" and local true.
TEST_F(ConnectCommandTest, with_no_client_the_pet_says_so_sadly)
{
    auto answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(
        answer.value(), "\"没找到能接的客户端…装了 Claude / Codex / OpenClaw / Hermes 再试～\"");
    auto lines = m_shell.events_named("pbp-command");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::Sorted::parse(lines[0].payload),
        json::Sorted::parse(
            R"({"emotion":"sad","local":true,"text":"没找到能接的客户端…装了 Claude / Codex / OpenClaw / Hermes 再试～","type":"say"})"));
}

TEST_F(ConnectCommandTest, connected_clients_are_announced_and_the_tray_menu_refreshed)
{
    fs::create_directories(home() / ".codex");
    install_claude();
    auto agents = std::make_shared<AgentsState>(
        m_home.data_folder() / "agents.json", decltype(AgentsTable::agents) {});
    int refreshes = 0;
    // Counts tray refreshes, so the test can tell the command wrapper, which refreshes, from the
    // tray wrapper, which does not.
    agents->refresh_tray_menu = [&refreshes] { ++refreshes; };
    m_states.manage(agents);
    // Before start-up, a readable mcp.json in the data folder; without a token key start-up makes
    // a token that nobody knows yet, and nothing is connected.
    write_text(m_home.data_folder() / "mcp.json", R"({"port": 9600})");
    // An mcp.json with no token key gives port 0, so nothing is connectable. An empty token string
    // still counts, and its port is used.
    EXPECT_EQ(connector_endpoint(app()).port, 0);
    write_text(m_home.data_folder() / "mcp.json", R"({"port": 9600, "token": ""})");
    EXPECT_EQ(connector_endpoint(app()).port, 9600);
    EXPECT_EQ(connector_endpoint(app()).token, "");
    write_text(m_home.data_folder() / "mcp.json", R"({"port": 9600, "token": "tok"})");
    EXPECT_EQ(connector_endpoint(app()).port, 9600);
    EXPECT_EQ(connector_endpoint(app()).token, "tok");
    // Once the endpoint listens, the port it bound: mcp.json may say 0.
    auto info = std::make_shared<McpEndpointInfo>(McpConfig { true, 0, "tok" });
    m_states.manage(info);
    // Once an McpEndpointInfo is managed, its bound port is used instead of mcp.json. It is 0
    // before binding, then 9600 once set below.
    EXPECT_EQ(connector_endpoint(app()).port, 0);
    info->bound_port = 9600;

    // Only the codex folder and the claude script are present. The answer names those two clients
    // in report order, and the tray menu is refreshed exactly once.
    auto answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(answer.value(), "\"接好啦：Codex、Claude Code！他们干活时我帮你盯着～\"");
    EXPECT_EQ(refreshes, 1);
    // The connector writes the endpoint's bound port and token into the codex file, not the values
    // from mcp.json.
    EXPECT_NE(
        read_text(codex_file()).find("http://127.0.0.1:9600/mcp?client=codex"), std::string::npos);
    EXPECT_NE(read_text(codex_file()).find("Bearer tok"), std::string::npos);
    auto lines = m_shell.events_named("pbp-command");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::Sorted::parse(lines[0].payload)["emotion"], "excited");

    // The tray's form says the same and refreshes nothing.
    connect_agents_from_tray(app());
    EXPECT_EQ(m_shell.events_named("pbp-command").size(), 2u);
    EXPECT_EQ(refreshes, 1);
}

// Each refused file is named in the answer ahead of the connected part. With any client connected,
// the emotion is "excited".
TEST_F(ConnectCommandTest, files_left_alone_are_named_in_what_the_pet_says)
{
    write_text(codex_file(), "model = \n");
    write_text(hermes_file(), "- a list\n");
    write_text(openclaw_file(), "{}");
    auto answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(answer.value(),
        "\"Codex 的 config.toml 读不懂，没动它～Hermes 的 config.yaml 不敢乱改，没动它～"
        "接好啦：OpenClaw！他们干活时我帮你盯着～\"");
    EXPECT_EQ(json::Sorted::parse(m_shell.events_named("pbp-command").back().payload)["emotion"],
        "excited");

    // Nothing connected but a file found: no "no client" line, and sad.
    fs::remove_all(home() / ".openclaw");
    fs::remove_all(home() / ".hermes");
    answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    // With only the unreadable codex file left, the answer holds just its line, the emotion
    // becomes "sad" and the file stays untouched.
    EXPECT_EQ(answer.value(), "\"Codex 的 config.toml 读不懂，没动它～\"");
    EXPECT_EQ(
        json::Sorted::parse(m_shell.events_named("pbp-command").back().payload)["emotion"], "sad");
    EXPECT_EQ(read_text(codex_file()), "model = \n");
}

// register_agents_state builds the agents table at start. Codex has no folder yet, so it starts at
// status {false, false}, and Hermes is then recorded with false.
TEST_F(ConnectCommandTest, a_client_the_program_connects_counts_as_installed_unless_denied)
{
    // Codex installed but never run: no folder of its own at start, so not detected.
    register_agents_state(app(), m_home.data_folder(), home(), {});
    auto agents = m_states.try_get<AgentsState>();
    ASSERT_TRUE(agents);
    {
        auto table = qm::testing::locked(agents->table);
        EXPECT_EQ(agent_status(*table, "Codex"), (AgentStatus { false, false }));
        upsert_agent_record(*table, "Hermes", false);
    }

    // The brain connects it: approved, and so kept in agents.json.
    EXPECT_TRUE(connect_client_and_approve(app(), home(), "codex"));
    EXPECT_TRUE(connect_client_and_approve(app(), home(), "hermes"));
    {
        auto table = qm::testing::locked(agents->table);
        EXPECT_EQ(agent_status(*table, "Codex"), (AgentStatus { true, false }));
        EXPECT_EQ(agent_status(*table, "Hermes"), (AgentStatus { false, true }));
    }
    auto stored = read_agents(m_home.data_folder());
    ASSERT_TRUE(stored.contains("Codex"));
    EXPECT_TRUE(stored.at("Codex").approved);

    // So does the user's one click, for clients no detection knows.
    fs::create_directories(home() / ".openclaw");
    // The one-click command also approves OpenClaw, found only by its folder, and leaves Hermes's
    // status as it was.
    ASSERT_FALSE(connect_agents_cmd(app()).is_error());
    auto table = qm::testing::locked(agents->table);
    EXPECT_EQ(agent_status(*table, "OpenClaw"), (AgentStatus { true, false }));
    EXPECT_EQ(agent_status(*table, "Hermes"), (AgentStatus { false, true }));
}

// Entries written earlier for an old port and token are rewritten at start to the bound port 9601
// and the new token. The OpenClaw client whose file held the entry becomes approved in the agents
// table.
TEST_F(ConnectCommandTest, at_start_the_files_holding_the_entry_follow_this_runs_port_and_token)
{
    fs::create_directories(home() / ".config/Claude");
    fs::create_directories(home() / ".openclaw");
    ASSERT_THAT(
        connect_agents(home(), { 9420, "old" }).labels, ElementsAre("Claude 桌面", "OpenClaw"));
    register_agents_state(app(), m_home.data_folder(), home(), {});
    auto info = std::make_shared<McpEndpointInfo>(McpConfig { true, 0, "new" });
    info->bound_port = 9601;
    m_states.manage(info);

    refresh_connections_at_start(app(), home());
    for (const auto& file : { desktop_file(), openclaw_file() }) {
        EXPECT_NE(read_text(file).find("127.0.0.1:9601/mcp"), std::string::npos) << file;
        EXPECT_NE(read_text(file).find("Bearer new"), std::string::npos) << file;
    }
    auto agents = m_states.try_get<AgentsState>();
    auto table = qm::testing::locked(agents->table);
    EXPECT_EQ(agent_status(*table, "OpenClaw"), (AgentStatus { true, false }));
}

using testing::agent_cli;

// Skipped unless the client program is installed. Its own "mcp get pet --json" must then show the
// variable reference in args and the token only in env.
TEST_F(ConnectorsTest, the_real_codex_reads_the_entry_we_wrote)
{
    auto codex = agent_cli("codex");
    if (!codex)
        GTEST_SKIP() << "codex is not installed (tests/mcp/agent_clis)";
    write_text(codex_file(), "model = \"gpt-5-codex\"\n");
    ASSERT_THAT(connect({ 9420, "tok-1" }), ElementsAre("Codex"));

    Command command;
    command.argv = { codex->string(), "mcp", "get", "pet", "--json" };
    command.env_overrides
        = { { "HOME", home().string() }, { "CODEX_HOME", (home() / ".codex").string() } };
    auto outcome = run(command, std::chrono::seconds(60));
    ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
    ASSERT_TRUE(outcome.value().success()) << outcome.value().err;
    auto entry = json::Sorted::parse(outcome.value().out);
    EXPECT_EQ(entry["transport"]["command"], "npx");
    EXPECT_EQ(entry["transport"]["args"],
        json::Sorted({ "-y", "mcp-remote", "http://127.0.0.1:9420/mcp?client=codex", "--header",
            "Authorization:${QUILLMOSS_MCP_AUTH}" }));
    EXPECT_EQ(
        entry["transport"]["env"], json::Sorted({ { "QUILLMOSS_MCP_AUTH", "Bearer tok-1" } }));
}

TEST_F(ConnectorsTest, the_real_claude_accepts_our_mcp_add_command_line)
{
    auto claude = agent_cli("claude");
    if (!claude)
        GTEST_SKIP() << "claude is not installed (tests/mcp/agent_clis)";
    fs::create_directories(home() / ".local/bin");
    // The link targets the canonical path of the installed program, so the connector runs the real
    // CLI from ~/.local/bin.
    fs::create_symlink(fs::canonical(*claude), home() / ".local/bin/claude");
    ASSERT_THAT(connect({ 9420, "tok-2" }), ElementsAre("Claude Code"));
    // Twice: the remove run clears the first entry, so the second add succeeds as well.
    ASSERT_THAT(connect({ 9420, "tok-2" }), ElementsAre("Claude Code"));

    // The real CLI stores the entry in ~/.claude.json under the temporary home, with type http,
    // the client-tagged URL and the token in headers. The file's mode must be 0600.
    auto config = json::Sorted::parse(read_text(home() / ".claude.json"));
    auto& pet = config["mcpServers"]["pet"];
    EXPECT_EQ(pet["type"], "http");
    EXPECT_EQ(pet["url"], "http://127.0.0.1:9420/mcp?client=claude-code");
    EXPECT_EQ(pet["headers"]["Authorization"], "Bearer tok-2");
    struct stat info { };
    ASSERT_EQ(::stat((home() / ".claude.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the program's own file, holding the token";
}

}
}
