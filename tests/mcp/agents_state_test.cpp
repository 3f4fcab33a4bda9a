/*
 * Tests the record of which agent programs may drive the pet over MCP, and the mcp.json settings
 * for that endpoint. AgentsTest starts AgentsState the way a program start would, with a temporary
 * home, a narrowed PATH and a headless shell, and waits for its startup. It then drives the state
 * through the public calls: resolve_agent and set_agent_approval change records and refresh the
 * menu, list_agents runs as a coroutine on the runtime, and agents.json is saved and read back by
 * a later start. Free tests cover parsing of agents.json and mcp.json, client detection on Linux,
 * name cleaning and the bounded session table.
 */
#include "common/temp_home.h"
#include "common/unguarded.h"
#include "mcp/agent_commands.h"
#include "mcp/agents_state.h"
#include "mcp/client_detection.h"
#include "mcp/client_names.h"
#include "mcp/mcp_config.h"
#include "platform/headless/headless_shell.h"
#include "support/files.h"
#include "support/managed_states.h"
#include "support/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace qm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Saves any earlier value first, so the destructor can put it back, or unset the name if there
    // was none.
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Kept as a pointer, not copied, so the name must outlive the object; every use here passes a
    // literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

void write_script(const fs::path& path, const std::string& body)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // owner_all replaces the mode with 0700, so the owner can run the script.
    fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(const fs::path& path)
{
    auto text = files::read_if_exists(path);
    return text.is_error() || !text.value() ? std::string("<none>") : *text.value();
}

class AgentsTest : public ::testing::Test {
protected:
    // A fresh program start: reads agents.json, approves what is installed, registers.
    std::shared_ptr<mcp::AgentsState> start(ManagedStates& registry)
    {
        AppHandle handle { &shell, &registry, &runtime };
        // The callback counts menu refreshes; tests compare the count before and after a decision.
        mcp::register_agents_state(
            handle, home.data_folder(), home.path(), [this] { ++menu_refreshes; });
        auto state = registry.try_get<mcp::AgentsState>();
        // Blocks until startup has read agents.json and approved what is installed, so the table
        // is settled before any check.
        state->startup.wait_blocking();
        return state;
    }

    std::string answer(const Result<std::string>& result)
    {
        return result.is_error() ? "error: " + result.error().message() : result.value();
    }

    std::string list(const AppHandle& handle)
    {
        auto task = [&]() -> boost::asio::awaitable<std::string> {
            auto listed = co_await mcp::list_agents(handle);
            co_return answer(listed);
        };
        // use_future lets this thread block on the coroutine's result while the coroutine runs on
        // the runtime's executor.
        return boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
    }

    // Constructed before the PATH member below, which builds its value from home.path().
    qm::testing::TempHome home;
    // No `claude` of the machine's own may answer the probe.
    ScopedEnv path { "PATH", (home.path() / "bin").string() + ":/usr/bin:/bin" };
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    Runtime runtime { 1, 2 };
    AppHandle app { &shell, &states, &runtime };
    std::atomic<int> menu_refreshes { 0 };
};

}

TEST_F(
    AgentsTest, a_fresh_installation_with_codex_approves_it_and_writes_mcp_json_for_the_user_alone)
{
    // The folder alone makes Codex count as installed.
    fs::create_directories(home.path() / ".codex");
    auto state = start(states);
    {
        auto table = qm::testing::locked(state->table);
        ASSERT_TRUE(table->agents.contains("Codex"));
        EXPECT_TRUE(table->agents.at("Codex").approved);
        EXPECT_FALSE(table->agents.at("Codex").denied);
        EXPECT_NE(table->agents.at("Codex").first_seen, 0u);
        EXPECT_TRUE(table->announced_agents.empty());
        EXPECT_TRUE(table->mcp_sessions.empty());
    }
    EXPECT_THAT(read_file(home.data_folder() / "agents.json"),
        HasSubstr(
            "\"Codex\": {\n    \"approved\": true,\n    \"denied\": false,\n    \"first_seen\": "));
    // One refresh, from the start that approved Codex.
    EXPECT_EQ(menu_refreshes.load(), 1);

    // A new random token: 32 bytes in hex, written into the file and used for the run.
    auto config = mcp::load_mcp_config(home.data_folder());
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.port, 9420);
    ASSERT_EQ(config.token.size(), 64u);
    // Lowercase hex only: 64 digits for 32 bytes.
    EXPECT_EQ(config.token.find_first_not_of("0123456789abcdef"), std::string::npos)
        << config.token;
    auto mcp_json = home.data_folder() / "mcp.json";
    EXPECT_EQ(read_file(mcp_json),
        "{\n  \"enabled\": true,\n  \"port\": 9420,\n  \"token\": \"" + config.token + "\"\n}");
    // Read back as it is at the next start; another installation gets another token.
    EXPECT_EQ(mcp::load_mcp_config(home.data_folder()), config);
    qm::testing::TempHome other;
    EXPECT_NE(mcp::load_mcp_config(other.data_folder()).token, config.token);
    struct stat info { };
    ASSERT_EQ(::stat(mcp_json.c_str(), &info), 0);
    // The file holding the token is readable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Exactly agents.json and mcp.json remain, with no temporary file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(home.data_folder()), fs::directory_iterator()), 2)
        << "no temporary left";
}

TEST_F(AgentsTest, a_denied_client_stays_denied_across_restarts)
{
    fs::create_directories(home.path() / ".codex");
    auto first = start(states);
    // The call answers with JSON null, and the second refresh comes from this change.
    ASSERT_EQ(answer(mcp::set_agent_approval(app, "Codex", false)), "null");
    EXPECT_EQ(menu_refreshes.load(), 2);

    ManagedStates restarted;
    // A new registry reads the saved agents.json, so the denial comes back.
    auto second = start(restarted);
    auto table = qm::testing::locked(second->table);
    EXPECT_EQ(mcp::agent_status(*table, "Codex"), (mcp::AgentStatus { false, true }));
}

TEST_F(AgentsTest, an_unreadable_agents_json_is_ignored_moved_aside_and_rewritten_at_the_next_save)
{
    fs::create_directories(home.data_folder());
    // The record lacks first_seen, which makes the whole file unreadable, not just this record.
    const std::string broken = R"({"Hermes":{"approved":true,"denied":false}})";
    ASSERT_FALSE(files::write_atomically(home.data_folder() / "agents.json", broken).is_error());
    auto state = start(states);
    {
        auto table = qm::testing::locked(state->table);
        EXPECT_TRUE(table->agents.empty());
    }
    // The file moved aside keeps the prefix and its exact text.
    bool kept_aside = false;
    for (const auto& entry : fs::directory_iterator(home.data_folder()))
        kept_aside |= entry.path().filename().string().starts_with("agents.json.unreadable-")
            && read_file(entry.path()) == broken;
    EXPECT_TRUE(kept_aside);

    // The next save starts from the empty table, so the old Hermes entry is not restored.
    ASSERT_EQ(answer(mcp::resolve_agent(app, "Zed", true)), "null");
    auto saved = mcp::parse_agents(read_file(home.data_folder() / "agents.json"));
    ASSERT_FALSE(saved.is_error());
    EXPECT_EQ(saved.value().size(), 1u);
    EXPECT_TRUE(saved.value().at("Zed").approved);
}

TEST(AgentsFile, a_record_must_hold_its_three_keys_once)
{
    struct Case {
        const char* text;
        bool readable;
    };
    // Extra keys are allowed. A missing or repeated key, a non-boolean flag, a negative or
    // fractional first_seen, a record that is no object and a top level that is no object are not.
    const std::vector<Case> cases = {
        { R"({})", true },
        { R"({"A":{"approved":true,"denied":false,"first_seen":5,"note":"x"}})", true },
        { R"({"A":{"approved":true,"denied":false}})", false },
        { R"({"A":{"approved":true,"approved":true,"denied":false,"first_seen":5}})", false },
        { R"({"A":{"approved":1,"denied":false,"first_seen":5}})", false },
        { R"({"A":{"approved":true,"denied":false,"first_seen":-1}})", false },
        { R"({"A":{"approved":true,"denied":false,"first_seen":5.0}})", false },
        { R"({"A":true})", false },
        { R"([])", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(!mcp::parse_agents(c.text).is_error(), c.readable) << c.text;

    // Round-tripping covers a non-ASCII name and a first_seen of zero.
    std::unordered_map<std::string, mcp::AgentRecord> agents { { "Codex", { true, false, 17 } },
        { "局", { false, true, 0 } } };
    auto round_trip = mcp::parse_agents(mcp::serialize_agents(agents));
    ASSERT_FALSE(round_trip.is_error());
    EXPECT_EQ(round_trip.value(), agents);
}

TEST_F(AgentsTest, list_agents_adds_installed_clients_without_a_record_and_never_lists_local)
{
    auto state = start(states);
    {
        auto table = qm::testing::locked(state->table);
        mcp::upsert_agent_record(*table, "Hermes", true);
        mcp::upsert_agent_record(*table, "local", true);
        // Aider is only announced and has no record, yet it still appears in the list.
        EXPECT_EQ(mcp::register_agent_request(*table, "Aider"), mcp::AgentRequest::Announce);
    }
    // Installed after start-up: no record yet.
    write_script(home.path() / ".local/bin/claude", "exit 1");
    // In name order here: the newly installed claude shows with both flags false, and the local
    // record is left out.
    EXPECT_EQ(
        list(app), R"([["Aider",false,false],["Claude Code",false,false],["Hermes",true,false]])");

    ManagedStates empty;
    // Without an agents state, only detected clients are listed.
    EXPECT_EQ(list(AppHandle { &shell, &empty, &runtime }), R"([["Claude Code",false,false]])");
}

TEST_F(AgentsTest, decisions_flip_records_and_refresh_the_tray_menu)
{
    auto state = start(states);
    int refreshes = menu_refreshes;
    {
        auto table = qm::testing::locked(state->table);
        // The first request is announced; the repeat is quiet.
        EXPECT_EQ(mcp::register_agent_request(*table, "Codex"), mcp::AgentRequest::Announce);
        EXPECT_EQ(mcp::register_agent_request(*table, "Codex"), mcp::AgentRequest::Quiet);
    }
    EXPECT_EQ(answer(mcp::resolve_agent(app, "Codex", true)), "null");
    EXPECT_EQ(answer(mcp::set_agent_approval(app, "Codex", false)), "null");
    // Each of the two decisions refreshed once.
    EXPECT_EQ(menu_refreshes - refreshes, 2);
    auto table = qm::testing::locked(state->table);
    EXPECT_EQ(mcp::agent_status(*table, "Codex"), (mcp::AgentStatus { false, true }));
    // The decision forgot the announcement; a denied name is never announced again.
    EXPECT_TRUE(table->announced_agents.empty());
    EXPECT_EQ(mcp::register_agent_request(*table, "Codex"), mcp::AgentRequest::Quiet);
    EXPECT_THAT(
        mcp::list_agent_records(*table), ElementsAre(mcp::AgentListEntry { "Codex", false, true }));
}

TEST_F(AgentsTest, without_the_agents_state_resolve_fails_and_set_changes_nothing)
{
    // resolve needs the state; set does nothing, answers null and writes no file.
    EXPECT_THAT(answer(mcp::resolve_agent(app, "Codex", true)), HasSubstr("error: "));
    EXPECT_EQ(answer(mcp::set_agent_approval(app, "Codex", true)), "null");
    EXPECT_FALSE(fs::exists(home.data_folder() / "agents.json"));
}

TEST_F(AgentsTest, each_client_is_found_where_it_lives_on_linux)
{
    // An empty home has no client, and the CLI falls back to the bare name claude, to be found on
    // PATH.
    EXPECT_TRUE(mcp::detect_clients(home.path()).empty());
    EXPECT_EQ(mcp::find_claude_cli(home.path()), "claude");

    fs::create_directories(home.path() / ".config/Claude");
    EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面"));
    {
        // XDG_CONFIG_HOME replaces ~/.config: the folder under the home stops counting until one
        // exists at the new place.
        ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "elsewhere").string());
        EXPECT_TRUE(mcp::detect_clients(home.path()).empty());
        fs::create_directories(home.path() / "elsewhere/Claude");
        EXPECT_EQ(mcp::claude_desktop_folder(home.path()), home.path() / "elsewhere/Claude");
        EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面"));
    }
    {
        // CODEX_HOME replaces ~/.codex, so the existing .codex is ignored while the variable names
        // a missing path.
        ScopedEnv codex_home("CODEX_HOME", (home.path() / "codex-home").string());
        fs::create_directories(home.path() / ".codex");
        EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面"));
        // A dangling link can be looked up: it counts.
        fs::create_symlink(home.path() / "nowhere", home.path() / "codex-home");
        EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面", "Codex"));
    }
    // With CODEX_HOME restored, .codex counts again.
    EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面", "Codex"));

    // Claude Code on PATH counts when it answers --version.
    write_script(home.path() / "bin/claude", "[ \"$1\" = --version ] || exit 3\necho 1.0.0");
    // The script on PATH answers --version with a version, so Claude Code counts.
    EXPECT_THAT(
        mcp::detect_clients(home.path()), ElementsAre("Claude Code", "Claude 桌面", "Codex"));
    // A script that fails --version is not counted.
    write_script(home.path() / "bin/claude", "exit 1");
    EXPECT_THAT(mcp::detect_clients(home.path()), ElementsAre("Claude 桌面", "Codex"));

    // Installed copies in the home folder come first, a regular file counts without running it.
    write_script(home.path() / ".claude/local/claude", "exit 1");
    // A copy under the home wins over the one on PATH.
    EXPECT_EQ(mcp::find_claude_cli(home.path()), (home.path() / ".claude/local/claude").string());
    write_script(home.path() / ".local/bin/claude", "exit 1");
    // .local/bin is preferred over .claude/local.
    EXPECT_EQ(mcp::find_claude_cli(home.path()), (home.path() / ".local/bin/claude").string());
    EXPECT_THAT(
        mcp::detect_clients(home.path()), ElementsAre("Claude Code", "Claude 桌面", "Codex"));
}

TEST_F(AgentsTest, mcp_json_is_read_key_by_key_and_only_an_empty_token_means_none)
{
    struct Case {
        const char* text;
        // "{new}" stands for a new token of 64 hex digits.
        mcp::McpConfig config;
        // What the file says afterwards.
        std::string file;
        std::string said;
    };
    // Printed only when the endpoint is enabled with an explicit empty token.
    const std::string no_token_line
        = "[mcp] mcp.json says \"token\": \"\": the endpoint asks no token, so any "
          "program on this machine can drive the pet\n";
    const std::string new_token_line
        = "[mcp] mcp.json had no \"token\"; a new one is written into it\n";
    // A file with a token stays byte for byte as it was. A file without one gets a new token and
    // is rewritten indented, with its other keys kept in order. The port defaults to 9420 and
    // enabled to true.
    const std::vector<Case> cases = {
        { R"({"enabled":false,"token":"abc","other":1})", { false, 9420, "abc" },
            R"({"enabled":false,"token":"abc","other":1})", "" },
        { R"({"port":7000,"token":"abc"})", { true, 7000, "abc" }, R"({"port":7000,"token":"abc"})",
            "" },
        // A port changed by hand in a file without a token: a token is made and written back, and
        // what else the file holds stays.
        { R"({"enabled":true,"port":0})", { true, 0, "{new}" },
            "{\n  \"enabled\": true,\n  \"port\": 0,\n  \"token\": \"{new}\"\n}", new_token_line },
        { R"({"port":7000, "note":[1]})", { true, 7000, "{new}" },
            "{\n  \"port\": 7000,\n  \"note\": [\n    1\n  ],\n  \"token\": \"{new}\"\n}",
            new_token_line },
        { R"({"enabled":false})", { false, 9420, "{new}" },
            "{\n  \"enabled\": false,\n  \"token\": \"{new}\"\n}", new_token_line },
        // Only an explicit empty token leaves the endpoint open, and the start says so.
        { R"({"enabled":true,"port":0,"token":""})", { true, 0, "" },
            R"({"enabled":true,"port":0,"token":""})", no_token_line },
        { R"({"enabled":false,"token":""})", { false, 9420, "" }, R"({"enabled":false,"token":""})",
            "" },
    };
    fs::create_directories(home.data_folder());
    auto path = home.data_folder() / "mcp.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(files::write_atomically(path, c.text).is_error());
        ::testing::internal::CaptureStderr();
        // Captures what loading prints, to compare it with the case's expected line.
        auto config = mcp::load_mcp_config(home.data_folder());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
        auto expected = c.config;
        auto file = c.file;
        if (expected.token == "{new}") {
            ASSERT_EQ(config.token.size(), 64u);
            EXPECT_EQ(config.token.find_first_not_of("0123456789abcdef"), std::string::npos)
                << config.token;
            expected.token = config.token;
            // 5 is the length of {new}.
            file.replace(file.find("{new}"), 5, config.token);
            struct stat info { };
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            // A rewritten file is made owner-only.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(config, expected);
        EXPECT_EQ(read_file(path), file);
        // The next start runs with the token written.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(mcp::load_mcp_config(home.data_folder()), expected);
        ::testing::internal::GetCapturedStderr();
    }
    // One file is left: these readable files leave no temporary and nothing moved aside.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(home.data_folder()), fs::directory_iterator()), 1)
        << "no temporary or copy left";
}

TEST_F(AgentsTest, an_mcp_json_readable_for_all_is_made_the_users_alone_as_it_is_read)
{
    fs::create_directories(home.data_folder());
    auto path = home.data_folder() / "mcp.json";
    // Written by hand, or by an older build: the token in it was readable for every user.
    std::ofstream(path) << R"({"token":"abc"})";
    ::chmod(path.c_str(), 0644);
    // Reading the token also narrows the mode to 0600 and leaves the text untouched.
    EXPECT_EQ(mcp::load_mcp_config(home.data_folder()).token, "abc");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), R"({"token":"abc"})");
}

TEST_F(AgentsTest, an_unreadable_mcp_json_is_kept_aside_and_never_serves_with_less_protection)
{
    enum class Token { Kept, New };
    struct Case {
        const char* name;
        std::string text;
        // What the run uses and the replacement file says; a new token is 64 hex digits.
        bool enabled;
        std::uint16_t port;
        Token token;
        std::string kept_token {};
    };
    // Broken JSON, a duplicate key or a non-object turns the endpoint off with a new token.
    // Otherwise a bad port falls back to 9420, a non-boolean enabled to off and a non-text token
    // to a new one, each keeping the other good keys.
    const std::vector<Case> cases = {
        { "empty", "", false, 9420, Token::New },
        { "truncated", R"({"enabled": true, "port": 94)", false, 9420, Token::New },
        { "a typo", R"({"enabled": true, "token": "abc",})", false, 9420, Token::New },
        { "not an object", "[1]", false, 9420, Token::New },
        { "a duplicate key", R"({"token":"a","token":"b","enabled":true})", false, 9420,
            Token::New },
        { "a port of -1", R"({"port": -1, "token": "abc"})", true, 9420, Token::Kept, "abc" },
        { "a port of 70000 and off", R"({"port": 70000, "enabled": false, "token": "abc"})", false,
            9420, Token::Kept, "abc" },
        { "a port as text", R"({"port": "9500", "token": ""})", true, 9420, Token::Kept, "" },
        { "enabled as text", R"({"enabled": "no", "port": 9500, "token": "abc"})", false, 9500,
            Token::Kept, "abc" },
        { "a token that is not text", R"({"enabled": false, "port": 9500, "token": 5})", false,
            9500, Token::New },
        { "no token and a bad port", R"({"port": 1.5})", true, 9420, Token::New },
    };
    auto path = home.data_folder() / "mcp.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.data_folder());
        fs::create_directories(home.data_folder());
        ASSERT_FALSE(files::write_atomically(path, c.text).is_error());

        ::testing::internal::CaptureStderr();
        auto config = mcp::load_mcp_config(home.data_folder());
        auto said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.port, c.port);
        if (c.token == Token::Kept)
            EXPECT_EQ(config.token, c.kept_token);
        else
            EXPECT_EQ(config.token.size(), 64u);
        // The file now says what this run does, for the user alone; the old text is kept.
        EXPECT_EQ(mcp::parse_mcp_config(read_file(path)).value(), config);
        struct stat info { };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::optional<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(home.data_folder())) {
            if (entry.path().filename().string().starts_with("mcp.json.unreadable-"))
                aside = entry.path();
        }
        ASSERT_TRUE(aside);
        EXPECT_EQ(read_file(*aside), c.text);
        EXPECT_THAT(said, ::testing::StartsWith("[mcp] mcp.json cannot be used ("));
        EXPECT_THAT(said, HasSubstr("kept as " + aside->filename().string()));
        // The message names the outcome: the port being served, or that the endpoint stays off.
        EXPECT_THAT(said, HasSubstr(c.enabled ? "serving on port" : "the endpoint stays off"));
        // The next start reads the replacement as it is.
        EXPECT_EQ(mcp::load_mcp_config(home.data_folder()), config);
    }

    // A folder in its place: it cannot be read.
    fs::remove_all(home.data_folder());
    // A directory at mcp.json cannot be read, so the endpoint stays off.
    fs::create_directories(path);
    ::testing::internal::CaptureStderr();
    auto config = mcp::load_mcp_config(home.data_folder());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("the endpoint stays off"));
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.token.size(), 64u);
    // The directory is replaced by a regular file.
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(ClientNames, peer_names_are_cleaned_and_bounded)
{
    // Control characters, zero-width, direction and byte-order marks and soft hyphens are dropped,
    // and bytes that are not valid UTF-8 each become U+FFFD. The cut is at 64 characters, not
    // bytes: the two Chinese characters take six bytes but count as two, leaving room for 62 y.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "Claude Code", "Claude Code" },
        { "Bad\tName\n", "BadName" },
        { "a\u200bb\u202ec\ufeffd\u00ade", "abcde" },
        { "\xff\xfe", "\uFFFD\uFFFD" },
        { std::string(70, 'x'), std::string(64, 'x') },
        { "桌面" + std::string(70, 'y'), "桌面" + std::string(62, 'y') },
    };
    for (const auto& [declared, kept] : cases)
        EXPECT_EQ(mcp::clean_client_name(declared), kept) << declared;
    // The desktop app's id maps to its display name, and Codex keeps its name.
    EXPECT_EQ(mcp::client_name_for_id("claude-desktop"), "Claude 桌面");
    EXPECT_EQ(mcp::client_name_for_id("Codex"), "Codex");
}

TEST(Sessions, past_the_bound_the_oldest_session_is_forgotten)
{
    mcp::AgentsTable state("/nonexistent/agents.json", {});
    // Stores max_sessions + 1 sessions at one time, so the oldest, pet-1-0, is dropped to keep the
    // size at the bound.
    for (std::size_t i = 0; i <= mcp::max_sessions; ++i)
        EXPECT_TRUE(
            mcp::store_session(state, "pet-1-" + std::to_string(i), "Codex", "2025-06-18", 100));
    EXPECT_EQ(state.mcp_sessions.size(), mcp::max_sessions);
    EXPECT_FALSE(state.mcp_sessions.contains("pet-1-0"));
    EXPECT_TRUE(state.mcp_sessions.contains("pet-1-10000"));
}

TEST(Sessions, a_flood_of_new_sessions_never_pushes_out_one_in_use)
{
    mcp::AgentsTable state("/nonexistent/agents.json", {});
    std::uint64_t now = 1000;
    ASSERT_TRUE(mcp::store_session(state, "working", "Codex", "2025-06-18", now));
    // Used once, so the flood of never-used sessions below is evicted before it.
    ASSERT_NE(mcp::use_session(state, "working", now), nullptr);
    // Sessions opened and never used again go first, however new they are.
    for (std::size_t i = 0; i < mcp::max_sessions + 2000; ++i)
        ASSERT_TRUE(
            mcp::store_session(state, "flood-" + std::to_string(i), "x", "2025-06-18", now + 1));
    ASSERT_NE(mcp::use_session(state, "working", now + 1), nullptr);
    EXPECT_EQ(mcp::use_session(state, "working", now + 1)->client, "Codex");
    EXPECT_EQ(state.mcp_sessions.size(), mcp::max_sessions);

    // A flood that uses its sessions too: once the table holds only sessions used lately, a new
    // one is refused rather than one of them forgotten.
    for (std::size_t i = 0; i < mcp::max_sessions; ++i) {
        auto id = "busy-" + std::to_string(i);
        // Stops at the first refusal: by then each unused session has been evicted, and the rest
        // were used at now or now + 2.
        if (!mcp::store_session(state, id, "x", "2025-06-18", now + 2))
            break;
        mcp::use_session(state, id, now + 2);
    }
    // Each stored session was used within session_recent_seconds, so the new one is refused.
    EXPECT_FALSE(mcp::store_session(state, "late", "x", "2025-06-18", now + 3));
    ASSERT_NE(mcp::use_session(state, "working", now + 3), nullptr);

    // Past the recent window the least recently used goes: "working" was used last of all.
    auto later = now + 3 + mcp::session_recent_seconds;
    // Accepted now that an evictable session exists, and the size stays at the bound.
    EXPECT_TRUE(mcp::store_session(state, "late", "x", "2025-06-18", later));
    EXPECT_NE(mcp::use_session(state, "working", later), nullptr);
    EXPECT_EQ(state.mcp_sessions.size(), mcp::max_sessions);

    mcp::end_session(state, "working");
    EXPECT_EQ(mcp::use_session(state, "working", later), nullptr);
    // The used and unused lists together account for every session in the table.
    EXPECT_EQ(state.mcp_sessions.size(), state.used_sessions.size() + state.unused_sessions.size());
}
