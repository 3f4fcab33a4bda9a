#include "agent_cli_path.h"
#include "common/temp_home.h"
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

std::string read_text(const fs::path& path) { return files::read_if_exists(path).value().value_or("<missing>"); }

void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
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
    std::optional<std::string> m_saved;
};

// A temporary HOME whose PATH holds only the system folders and a bin folder of stand-ins, and
// no CODEX_HOME: the clients are the ones the test makes.
class ConnectorsTest : public ::testing::Test {
public:
    ConnectorsTest()
        : m_path("PATH", (m_home.path() / "bin").string() + ":/usr/bin:/bin")
    {
        ::unsetenv("CODEX_HOME");
        fs::create_directories(m_home.path() / "bin");
    }

    fs::path home() const { return m_home.path(); }
    fs::path desktop_file() const { return home() / ".config/Claude/claude_desktop_config.json"; }
    fs::path codex_file() const { return home() / ".codex/config.toml"; }
    fs::path openclaw_file() const { return home() / ".openclaw/openclaw.json"; }
    fs::path hermes_file() const { return home() / ".hermes/config.yaml"; }
    fs::path claude_log() const { return home() / "claude-runs.log"; }

    void install_all_folders()
    {
        for (auto folder : { ".config/Claude", ".codex", ".openclaw", ".hermes" })
            fs::create_directories(home() / folder);
    }

    // A stand-in `claude` where find_claude_cli looks first: logs its arguments, and its "add"
    // exits with the given status.
    void install_claude(int add_status = 0)
    {
        auto script = home() / ".local/bin/claude";
        // What add-json reads from standard input is logged on the line after its arguments.
        write_text(script,
            "#!/bin/sh\nlog='" + claude_log().string() + "'\necho \"$*\" >> \"$log\"\n"
            "[ \"$2\" = add-json ] && { cat >> \"$log\"; echo >> \"$log\"; }\n"
            "case \"$2\" in add|add-json) exit " + std::to_string(add_status) + ";; esac\nexit 0\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    std::vector<std::string> connect(const ConnectorEndpoint& endpoint = {})
    {
        return connect_agents(home(), endpoint);
    }

    testing::TempHome m_home;
    ScopedEnv m_path;
};

TEST_F(ConnectorsTest, every_client_gets_its_exact_entry_when_fresh)
{
    install_all_folders();
    install_claude();
    EXPECT_THAT(connect(), ElementsAre("Claude 桌面", "Codex", "Claude Code", "OpenClaw", "Hermes"));

    EXPECT_EQ(read_text(desktop_file()),
        "{\n  \"mcpServers\": {\n    \"pet\": {\n      \"args\": [\n        \"-y\",\n        \"mcp-remote\",\n"
        "        \"http://127.0.0.1:9420/mcp?client=claude-desktop\"\n      ],\n      \"command\": \"npx\"\n"
        "    }\n  }\n}\n");
    EXPECT_EQ(read_text(codex_file()),
        "\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"http://127.0.0.1:9420/mcp?client=codex\"]\n");
    EXPECT_EQ(read_text(openclaw_file()),
        "{\n  \"mcp\": {\n    \"servers\": {\n      \"pet\": {\n        \"transport\": \"streamable-http\",\n"
        "        \"url\": \"http://127.0.0.1:9420/mcp?client=openclaw\"\n      }\n    }\n  }\n}\n");
    EXPECT_EQ(read_text(hermes_file()), "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
    EXPECT_EQ(read_text(claude_log()),
        "mcp remove --scope user pet\nmcp add --transport http --scope user pet http://127.0.0.1:9420/mcp?client=claude-code\n");
}

TEST_F(ConnectorsTest, a_second_run_finds_every_client_already_connected)
{
    install_all_folders();
    install_claude();
    (void)connect();
    auto codex_before = read_text(codex_file());
    auto hermes_before = read_text(hermes_file());
    EXPECT_THAT(connect(),
        ElementsAre("Claude 桌面（已刷新）", "Codex（已接过）", "Claude Code", "OpenClaw（已接过）", "Hermes（已接过）"));
    EXPECT_EQ(read_text(codex_file()), codex_before);
    EXPECT_EQ(read_text(hermes_file()), hermes_before);
}

TEST_F(ConnectorsTest, entries_of_older_versions_are_upgraded_to_name_their_client)
{
    write_text(codex_file(),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"http://127.0.0.1:9420/mcp\"]\n");
    write_text(hermes_file(), "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp\"\n");
    EXPECT_THAT(connect(), ElementsAre("Codex（已升级标识）", "Hermes（已升级标识）"));
    EXPECT_EQ(read_text(codex_file()),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9420/mcp?client=codex\"]\n");
    EXPECT_EQ(read_text(hermes_file()), "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
}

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

TEST_F(ConnectorsTest, a_file_that_cannot_be_read_or_parsed_is_left_untouched)
{
    struct Case {
        const char* name;
        fs::path (ConnectorsTest::*file)() const;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "desktop syntax error", &ConnectorsTest::desktop_file, "{\"mcpServers\": {" },
        { "desktop not an object", &ConnectorsTest::desktop_file, "[1, 2]" },
        { "desktop duplicate key", &ConnectorsTest::desktop_file, R"({"mcpServers": {}, "mcpServers": {}})" },
        { "desktop servers not an object", &ConnectorsTest::desktop_file, R"({"mcpServers": []})" },
        { "openclaw mcp not an object", &ConnectorsTest::openclaw_file, R"({"mcp": 5})" },
        { "openclaw servers not an object", &ConnectorsTest::openclaw_file, R"({"mcp": {"servers": "x"}})" },
        { "codex not UTF-8", &ConnectorsTest::codex_file, "model = \"\xff\"\n" },
        { "hermes not UTF-8", &ConnectorsTest::hermes_file, "a: \xfe\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (this->*c.file)();
        write_text(path, c.text);
        EXPECT_THAT(connect(), IsEmpty());
        EXPECT_EQ(read_text(path), c.text);
        fs::remove_all(path.parent_path());
    }
    // A folder where the file should be: it cannot be read.
    fs::create_directories(codex_file());
    EXPECT_THAT(connect(), IsEmpty());
    EXPECT_TRUE(fs::is_directory(codex_file()));
}

TEST_F(ConnectorsTest, hermes_items_go_only_where_the_yaml_stays_valid)
{
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> after; // nothing: skipped, file unchanged
    };
    const std::string item2 = "  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n";
    const std::string item4 = "    pet:\n        url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n";
    const std::vector<Case> cases = {
        { "first under the block", "model: x\nmcp_servers:\n  git:\n    command: g\n",
            "model: x\nmcp_servers:\n" + item2 + "  git:\n    command: g\n" },
        { "a comment after the key", "mcp_servers:   # mine\n  git: {}\n", "mcp_servers:   # mine\n" + item2 + "  git: {}\n" },
        { "indented like the first child", "mcp_servers:\n\n    # servers\n    git:\n        command: g\n",
            "mcp_servers:\n" + item4 + "\n    # servers\n    git:\n        command: g\n" },
        { "an empty block", "mcp_servers:\nmodel: x\n", "mcp_servers:\n" + item2 + "model: x\n" },
        { "the key on the last line", "model: x\nmcp_servers:", "model: x\nmcp_servers:\n" + item2 },
        { "a flow mapping", "mcp_servers: {}\n", std::nullopt },
        { "only nested", "tools:\n  mcp_servers:\n    git: {}\n", std::nullopt },
        { "a list", "mcp_servers:\n  - git\n", std::nullopt },
        { "a pet of the user's own", "mcp_servers:\n  git: {}\n  pet:\n    command: mine\n", std::nullopt },
        { "tab indentation", "mcp_servers:\n\tgit: {}\n", std::nullopt },
    };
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

TEST_F(ConnectorsTest, a_symlinked_file_is_written_through_and_keeps_its_mode)
{
    auto dotfiles = home() / "dotfiles/codex.toml";
    write_text(dotfiles, "model = \"o4\"\n");
    fs::permissions(dotfiles, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directories(codex_file().parent_path());
    fs::create_symlink("../dotfiles/codex.toml", codex_file());

    EXPECT_THAT(connect(), ElementsAre("Codex"));
    EXPECT_TRUE(fs::is_symlink(codex_file()));
    EXPECT_NE(read_text(dotfiles).find("client=codex"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(dotfiles.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(home() / "dotfiles/codex.toml.pet-new"));
}

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

TEST_F(ConnectorsTest, the_port_and_token_reach_every_client_and_never_a_command_line)
{
    install_all_folders();
    install_claude();
    // Files of the user's own, readable by everyone: once they hold the token, by the user alone.
    write_text(codex_file(), "model = \"o4\"\n");
    write_text(desktop_file(), "{}");
    fs::permissions(codex_file(), fs::perms(0644));
    fs::permissions(desktop_file(), fs::perms(0644));
    ConnectorEndpoint endpoint { 9555, "s3cr\"et" };
    EXPECT_THAT(connect(endpoint), ElementsAre("Claude 桌面", "Codex", "Claude Code", "OpenClaw", "Hermes"));

    auto desktop = json::Sorted::parse(read_text(desktop_file()));
    EXPECT_EQ(desktop["mcpServers"]["pet"],
        json::Sorted::parse(R"({"command":"npx","args":["-y","mcp-remote","http://127.0.0.1:9555/mcp?client=claude-desktop",
            "--header","Authorization:${QUILLMOSS_MCP_AUTH}"],"env":{"QUILLMOSS_MCP_AUTH":"Bearer s3cr\"et"}})"));
    EXPECT_EQ(read_text(codex_file()),
        "model = \"o4\"\n\n[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
        "\"http://127.0.0.1:9555/mcp?client=codex\", \"--header\", \"Authorization:${QUILLMOSS_MCP_AUTH}\"]\n"
        "env = { QUILLMOSS_MCP_AUTH = \"Bearer s3cr\\\"et\" }\n");
    EXPECT_EQ(json::Sorted::parse(read_text(openclaw_file()))["mcp"]["servers"]["pet"],
        json::Sorted::parse(R"({"headers":{"Authorization":"Bearer s3cr\"et"},"transport":"streamable-http",
            "url":"http://127.0.0.1:9555/mcp?client=openclaw"})"));
    EXPECT_EQ(read_text(hermes_file()),
        "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9555/mcp?client=hermes\"\n    headers:\n"
        "      Authorization: \"Bearer s3cr\\\"et\"\n");
    // Claude Code gets its entry on standard input.
    EXPECT_EQ(read_text(claude_log()),
        "mcp remove --scope user pet\nmcp add-json --scope user pet -\n"
        R"({"headers":{"Authorization":"Bearer s3cr\"et"},"type":"http","url":"http://127.0.0.1:9555/mcp?client=claude-code"})"
        "\n");
    for (const auto& file : { desktop_file(), codex_file(), openclaw_file(), hermes_file() })
        EXPECT_EQ(mode_of(file), 0600u) << file;

    // Connected: nothing to do for the text files.
    auto codex_before = read_text(codex_file());
    EXPECT_THAT(connect(endpoint),
        ElementsAre("Claude 桌面（已刷新）", "Codex（已接过）", "Claude Code", "OpenClaw（已接过）", "Hermes（已接过）"));
    EXPECT_EQ(read_text(codex_file()), codex_before);

    // Another port and token: the pet's entries are replaced whole, no old token left behind.
    ConnectorEndpoint moved { 9556, "n3w" };
    EXPECT_THAT(connect(moved), ElementsAre("Claude 桌面（已刷新）", "Codex", "Claude Code", "OpenClaw（已接过）", "Hermes"));
    for (const auto& file : { desktop_file(), codex_file(), openclaw_file(), hermes_file() }) {
        EXPECT_EQ(read_text(file).find("s3cr"), std::string::npos) << file;
        EXPECT_EQ(read_text(file).find("9555"), std::string::npos) << file;
        EXPECT_NE(read_text(file).find("Bearer n3w"), std::string::npos) << file;
    }
    EXPECT_THAT(read_text(codex_file()), ::testing::StartsWith("model = \"o4\"\n\n[mcp_servers.pet]\n"));
}

TEST_F(ConnectorsTest, an_entry_of_an_older_version_with_the_token_on_its_command_line_is_replaced)
{
    write_text(codex_file(),
        "[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"http://127.0.0.1:9420/mcp?client=codex\", "
        "\"--header\", \"Authorization: Bearer tok\"]\n\n[mcp_servers.pet.env]\nX = \"1\"\n\n# mine\n[other]\na = 1\n");
    write_text(hermes_file(), "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp\"\n  git:\n    command: g\n");
    EXPECT_THAT(connect({ 9420, "tok" }), ElementsAre("Codex", "Hermes（已升级标识）"));
    EXPECT_EQ(read_text(codex_file()),
        "[mcp_servers.pet]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", \"http://127.0.0.1:9420/mcp?client=codex\", "
        "\"--header\", \"Authorization:${QUILLMOSS_MCP_AUTH}\"]\nenv = { QUILLMOSS_MCP_AUTH = \"Bearer tok\" }\n\n# mine\n[other]\na = 1\n");
    EXPECT_EQ(read_text(hermes_file()),
        "mcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n    headers:\n"
        "      Authorization: \"Bearer tok\"\n  git:\n    command: g\n");

    // An entry of the user's own that names the pet but not the token is theirs: not connected.
    write_text(codex_file(), "[mcp_servers.mine]\nurl = \"http://127.0.0.1:9420/mcp?client=codex\"\n");
    write_text(hermes_file(), "mcp_servers:\n  pet:\n    command: mine\n");
    EXPECT_THAT(connect({ 9420, "tok" }), IsEmpty());
    EXPECT_EQ(read_text(hermes_file()), "mcp_servers:\n  pet:\n    command: mine\n");
}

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

TEST_F(ConnectorsTest, claude_code_counts_only_when_its_add_run_succeeds)
{
    install_claude(1);
    EXPECT_THAT(connect(), IsEmpty());
    install_claude(0);
    EXPECT_THAT(connect(), ElementsAre("Claude Code"));
}

TEST_F(ConnectorsTest, connecting_one_agent_program_keeps_a_backup)
{
    // Hermes without its folder: created, the section alone, no backup of a file that was not there.
    EXPECT_TRUE(connect_client(home(), "hermes", {}));
    EXPECT_EQ(read_text(hermes_file()), "\nmcp_servers:\n  pet:\n    url: \"http://127.0.0.1:9420/mcp?client=hermes\"\n");
    EXPECT_FALSE(fs::exists(home() / ".hermes/config.yaml.pet-backup"));

    write_text(codex_file(), "model = \"o4\"\n");
    EXPECT_TRUE(connect_client(home(), "codex", {}));
    EXPECT_EQ(read_text(home() / ".codex/config.toml.pet-backup"), "model = \"o4\"\n");
    auto connected = read_text(codex_file());
    // Already in place: written back unchanged, the backup now the connected text.
    EXPECT_TRUE(connect_client(home(), "codex", {}));
    EXPECT_EQ(read_text(codex_file()), connected);
    EXPECT_EQ(read_text(home() / ".codex/config.toml.pet-backup"), connected);

    install_claude();
    EXPECT_TRUE(connect_client(home(), "claude-code", {}));
    EXPECT_FALSE(connect_client(home(), "openclaw", {}));

    // With a token, the backup (which may hold an older one) is the user's alone as well.
    fs::permissions(codex_file(), fs::perms(0644));
    EXPECT_TRUE(connect_client(home(), "codex", { 9420, "tok" }));
    EXPECT_EQ(mode_of(codex_file()), 0600u);
    EXPECT_EQ(mode_of(home() / ".codex/config.toml.pet-backup"), 0600u);

    fs::remove(hermes_file());
    fs::create_directories(hermes_file());
    EXPECT_FALSE(connect_client(home(), "hermes", {}));
}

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

class ConnectCommandTest : public ConnectorsTest {
protected:
    AppHandle app() { return AppHandle { &m_shell, &m_states, nullptr }; }

    platform::headless::HeadlessShell m_shell;
    ManagedStates m_states;
};

TEST_F(ConnectCommandTest, with_no_client_the_pet_says_so_sadly)
{
    auto answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(answer.value(), "\"没找到能接的客户端…装了 Claude / Codex / OpenClaw / Hermes 再试～\"");
    auto lines = m_shell.events_named("pbp-command");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::Sorted::parse(lines[0].payload),
        json::Sorted::parse(R"({"emotion":"sad","local":true,"text":"没找到能接的客户端…装了 Claude / Codex / OpenClaw / Hermes 再试～","type":"say"})"));
}

TEST_F(ConnectCommandTest, connected_clients_are_announced_and_the_tray_menu_refreshed)
{
    fs::create_directories(home() / ".codex");
    install_claude();
    auto agents = std::make_shared<AgentsState>(m_home.data_folder() / "agents.json", decltype(AgentsState::agents) {});
    int refreshes = 0;
    agents->refresh_tray_menu = [&refreshes] { ++refreshes; };
    m_states.manage(agents);
    // Before start-up, a readable mcp.json in the data folder.
    write_text(m_home.data_folder() / "mcp.json", R"({"port": 9600})");
    EXPECT_EQ(connector_endpoint(app()).port, 9600);
    // Once the endpoint listens, the port it bound: mcp.json may say 0.
    auto info = std::make_shared<McpEndpointInfo>(McpConfig { true, 0, "tok" });
    m_states.manage(info);
    EXPECT_EQ(connector_endpoint(app()).port, 0);
    info->bound_port = 9600;

    auto answer = connect_agents_cmd(app());
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(answer.value(), "\"接好啦：Codex、Claude Code！他们干活时我帮你盯着～\"");
    EXPECT_EQ(refreshes, 1);
    EXPECT_NE(read_text(codex_file()).find("http://127.0.0.1:9600/mcp?client=codex"), std::string::npos);
    EXPECT_NE(read_text(codex_file()).find("Bearer tok"), std::string::npos);
    auto lines = m_shell.events_named("pbp-command");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::Sorted::parse(lines[0].payload)["emotion"], "excited");

    // The tray's form says the same and refreshes nothing.
    connect_agents_from_tray(app());
    EXPECT_EQ(m_shell.events_named("pbp-command").size(), 2u);
    EXPECT_EQ(refreshes, 1);
}

using testing::agent_cli;

TEST_F(ConnectorsTest, the_real_codex_reads_the_entry_we_wrote)
{
    auto codex = agent_cli("codex");
    if (!codex)
        GTEST_SKIP() << "codex is not installed (tests/mcp/agent_clis)";
    write_text(codex_file(), "model = \"gpt-5-codex\"\n");
    ASSERT_THAT(connect({ 9420, "tok-1" }), ElementsAre("Codex"));

    Command command;
    command.argv = { codex->string(), "mcp", "get", "pet", "--json" };
    command.env_overrides = { { "HOME", home().string() }, { "CODEX_HOME", (home() / ".codex").string() } };
    auto outcome = run(command, std::chrono::seconds(60));
    ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
    ASSERT_TRUE(outcome.value().success()) << outcome.value().err;
    auto entry = json::Sorted::parse(outcome.value().out);
    EXPECT_EQ(entry["transport"]["command"], "npx");
    EXPECT_EQ(entry["transport"]["args"],
        json::Sorted({ "-y", "mcp-remote", "http://127.0.0.1:9420/mcp?client=codex", "--header", "Authorization:${QUILLMOSS_MCP_AUTH}" }));
    EXPECT_EQ(entry["transport"]["env"], json::Sorted({ { "QUILLMOSS_MCP_AUTH", "Bearer tok-1" } }));
}

TEST_F(ConnectorsTest, the_real_claude_accepts_our_mcp_add_command_line)
{
    auto claude = agent_cli("claude");
    if (!claude)
        GTEST_SKIP() << "claude is not installed (tests/mcp/agent_clis)";
    fs::create_directories(home() / ".local/bin");
    fs::create_symlink(fs::canonical(*claude), home() / ".local/bin/claude");
    ASSERT_THAT(connect({ 9420, "tok-2" }), ElementsAre("Claude Code"));
    // Twice: the remove run clears the first entry, so the second add succeeds as well.
    ASSERT_THAT(connect({ 9420, "tok-2" }), ElementsAre("Claude Code"));

    auto config = json::Sorted::parse(read_text(home() / ".claude.json"));
    auto& pet = config["mcpServers"]["pet"];
    EXPECT_EQ(pet["type"], "http");
    EXPECT_EQ(pet["url"], "http://127.0.0.1:9420/mcp?client=claude-code");
    EXPECT_EQ(pet["headers"]["Authorization"], "Bearer tok-2");
    struct stat info {};
    ASSERT_EQ(::stat((home() / ".claude.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the program's own file, holding the token";
}

}
}
