// Peers that nobody here wrote, run by Node: the official MCP SDK client and mcp-remote. Run by
// the ctest "mcp_peers", which points QM_MCP_PEERS at tests/mcp/peers (npm ci by scripts/deps).

#include "agent_cli_path.h"
#include "common/unguarded.h"
#include "mcp_fixture.h"

#include "mcp/agent_commands.h"
#include "mcp/connectors.h"
#include "support/files.h"
#include "support/process.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Fixture that starts the MCP server only once the Node peers are installed; each test runs a Node
// script against it, then checks the shell's events and the agents' session table.
class RealPeers : public qm::testing::McpTest {
protected:
    void SetUp() override
    {
        const char* peers = std::getenv("QM_MCP_PEERS");
        // The skip comes before McpTest::SetUp, so a machine without the peers starts no server.
        if (!peers || !std::filesystem::exists(std::filesystem::path(peers) / "node_modules"))
            GTEST_SKIP()
                << "QM_MCP_PEERS does not name the installed peers (run by the ctest mcp_peers)";
        m_peers = peers;
        McpTest::SetUp();
        // Starts without a token; the token tests close this server and start another one with
        // their own token.
        start_server();
    }

    qm::Outcome run_peer(const std::string& script, const std::string& query,
        std::function<void(std::string_view)> on_line = {})
    {
        return run_node(script, "http://127.0.0.1:" + std::to_string(port()) + "/mcp" + query,
            std::move(on_line));
    }

    // Runs node on a script from the peers directory, with that directory as cwd and one argument.
    // A run that cannot complete within 90 s is recorded as a non-fatal failure, and the method
    // then returns a default Outcome instead of throwing.
    qm::Outcome run_node(const std::string& script, const std::string& argument,
        std::function<void(std::string_view)> on_line = {})
    {
        qm::Command command;
        command.argv = { "node", (m_peers / script).string(), argument };
        command.cwd = m_peers;
        command.on_stdout_line = std::move(on_line);
        auto outcome = qm::run(command, std::chrono::seconds(90));
        // The message is read only when there is an error; otherwise the stream gets an empty
        // string.
        EXPECT_FALSE(outcome.is_error()) << (outcome.is_error() ? outcome.error().message() : "");
        return outcome.is_error() ? qm::Outcome {} : outcome.release_value();
    }

    std::filesystem::path m_peers;
};

}

TEST_F(RealPeers, the_sdk_client_is_refused_while_pending_and_accepted_once_approved)
{
    // The exchange makes only the first "waiting " line approve, even if the peer prints that line
    // again while it retries.
    std::atomic<bool> approved { false };
    auto outcome = run_peer("sdk_client.mjs", "", [&](std::string_view line) {
        if (line.starts_with("waiting ") && !approved.exchange(true)) {
            // Approving sdk-peer while its request is pending is expected to answer with the text
            // "null".
            EXPECT_EQ(qm::mcp::resolve_agent(app, "sdk-peer", true).value_or("failed"), "null");
        }
    });
    ASSERT_TRUE(outcome.success()) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out,
        HasSubstr("tools "
                  "pet_say,pet_emote,pet_act,pet_notify,pet_task_progress,pet_usage,pet_memory_"
                  "store,pet_state\n"));
    EXPECT_THAT(outcome.out,
        HasSubstr(
            "waiting 宠物正在等主人批准「sdk-peer」的接入——请用户在宠物窗口点「允许」后重试。\n"));
    EXPECT_THAT(outcome.out, HasSubstr("accepted ok\n"));

    // The refused attempt published exactly this agent-request with the peer's name as a JSON
    // string.
    EXPECT_THAT(shell.events_named("agent-request").front().payload, "\"sdk-peer\"");
    auto names = event_names();
    // The accepted call's pbp-command must be followed at once by a pet-state event.
    auto accepted = std::find(names.begin(), names.end(), "pbp-command");
    ASSERT_NE(accepted, names.end());
    EXPECT_EQ(*(accepted + 1), "pet-state");
    EXPECT_THAT(shell.events_named("pbp-command").front().payload, HasSubstr("来自 SDK"));
}

TEST_F(RealPeers, a_tool_call_goes_through_mcp_remote)
{
    // Approving before the run means the first call is accepted, with no waiting round.
    approve("Codex");
    auto outcome = run_peer("remote_client.mjs", "?client=codex");
    ASSERT_TRUE(outcome.success()) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("said ok\n"));
    auto commands = shell.events_named("pbp-command");
    // Exactly one command crossed mcp-remote, and its emotion and text arrive unchanged.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].payload, R"({"emotion":"happy","text":"经过 mcp-remote","type":"say"})");
    // The session is recorded under the approved label "Codex", taken from ?client=codex rather
    // than from the transport.
    auto table = qm::testing::locked(agents->table);
    std::vector<std::string> names;
    for (const auto& [id, session] : table->mcp_sessions)
        names.push_back(session.client);
    EXPECT_THAT(names, Contains("Codex"));
}

// Each client as the connectors configure it, with a token: the entry must reach the endpoint.
TEST_F(RealPeers, claude_desktop_and_codex_reach_the_endpoint_through_mcp_remote_with_the_token)
{
    // Restarts the server so that it requires a token. The token is 4 + 60 = 64 characters.
    server->close();
    const std::string token = "9f2c" + std::string(60, 'a');
    start_server(token);
    // Both configuration directories exist before connect_agents runs, and it is expected to
    // report both clients among its labels.
    fs::create_directories(home.path() / ".config/Claude");
    fs::create_directories(home.path() / ".codex");
    qm::mcp::ConnectorEndpoint endpoint { port(), token };
    auto labels = qm::mcp::connect_agents(home.path(), endpoint).labels;
    EXPECT_THAT(labels, Contains("Claude 桌面"));
    EXPECT_THAT(labels, Contains("Codex"));
    approve("Claude 桌面");
    approve("Codex");

    // read_if_exists yields a nested optional-like result; both layers must hold a value, or the
    // test aborts here.
    auto desktop = qm::json::Sorted::parse(
        qm::files::read_if_exists(home.path() / ".config/Claude/claude_desktop_config.json")
            .value()
            .value());
    auto entry = desktop["mcpServers"]["pet"];
    // The entry's args are serialised and searched, so the token must travel some other way, not
    // on the command line.
    EXPECT_EQ(qm::json::write_compact(entry["args"]).find(token), std::string::npos)
        << "the token is on no command line";
    // entry_client.mjs receives the whole stored entry as one JSON argument and launches it the
    // way a desktop client would.
    auto outcome = run_node("entry_client.mjs", qm::json::write_compact(entry));
    ASSERT_TRUE(outcome.success()) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("said ok\n"));

    // The entry as the real Codex reads it from config.toml.
    auto codex = qm::testing::agent_cli("codex");
    // Skipping here still keeps the Claude desktop checks above, which have already run.
    if (!codex)
        GTEST_SKIP() << "codex is not installed (tests/mcp/agent_clis)";
    qm::Command get;
    get.argv = { codex->string(), "mcp", "get", "pet", "--json" };
    // CODEX_HOME points the real codex at the temporary home, so it reads the config.toml that
    // connect_agents wrote.
    get.env_overrides = { { "CODEX_HOME", (home.path() / ".codex").string() } };
    auto read = qm::run(get, std::chrono::seconds(60));
    ASSERT_FALSE(read.is_error()) << read.error().message();
    ASSERT_TRUE(read.value().success()) << read.value().err;
    // Codex reports command, args and env under "transport"; they are repacked into the same entry
    // shape that entry_client.mjs takes.
    auto transport = qm::json::Sorted::parse(read.value().out)["transport"];
    outcome = run_node("entry_client.mjs",
        qm::json::write_compact(qm::json::Sorted { { "command", transport["command"] },
            { "args", transport["args"] }, { "env", transport["env"] } }));
    ASSERT_TRUE(outcome.success()) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("said ok\n"));

    // Each client that reached the endpoint left a session under its own label.
    auto table = qm::testing::locked(agents->table);
    std::vector<std::string> names;
    for (const auto& [id, session] : table->mcp_sessions)
        names.push_back(session.client);
    EXPECT_THAT(names, Contains("Claude 桌面"));
    EXPECT_THAT(names, Contains("Codex"));
}

TEST_F(RealPeers, the_real_claude_code_connects_with_the_token)
{
    auto claude = qm::testing::agent_cli("claude");
    if (!claude)
        GTEST_SKIP() << "claude is not installed (tests/mcp/agent_clis)";
    server->close();
    // A second 64-character token, distinct from the one in the test above.
    const std::string token = "c0de" + std::string(60, 'b');
    start_server(token);
    fs::create_directories(home.path() / ".local/bin");
    // The installed claude is linked into the temporary home's .local/bin, and connect_agents is
    // then expected to list Claude Code.
    fs::create_symlink(fs::canonical(*claude), home.path() / ".local/bin/claude");
    EXPECT_THAT(
        qm::mcp::connect_agents(home.path(), { port(), token }).labels, Contains("Claude Code"));

    // `claude mcp get` checks the server's health: it connects with the entry it stored.
    qm::Command get;
    // The command runs through the link with cwd set to the temporary home.
    get.argv = { (home.path() / ".local/bin/claude").string(), "mcp", "get", "pet" };
    get.cwd = home.path();
    auto outcome = qm::run(get, std::chrono::seconds(90));
    ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
    // Both checks are needed: the output must say Connected and must not also report a failure.
    EXPECT_THAT(outcome.value().out, HasSubstr("Connected"))
        << outcome.value().out << outcome.value().err;
    EXPECT_THAT(outcome.value().out, ::testing::Not(HasSubstr("Failed")));
    // The health check's connection registered a session for Claude Code.
    auto table = qm::testing::locked(agents->table);
    std::vector<std::string> names;
    for (const auto& [id, session] : table->mcp_sessions)
        names.push_back(session.client);
    EXPECT_THAT(names, Contains("Claude Code"));
}
