/*
 * Exercises UsageScanner, which walks the Codex and Claude session logs under a home folder, keeps
 * a byte offset per log and de-duplication state in a cursors file in the data folder, and returns
 * what each pass() finds as per-agent token credits. Logs are built by appending hand-made JSON
 * lines, and start() must run before pass(): a start with no cursors file marks every existing log
 * as read, while a later start resumes from the saved cursors. Codex events count by the advance
 * of their session's cumulative total, and Claude messages by the largest usage snapshot seen for
 * each message id. UsageCreditTest hands each pass to credit_due_tokens and checks the pet record,
 * the shell events, and what a restart or a kill in between leaves behind. Smaller tests cover
 * RecentMessages, find_marker, time keys, client-name mapping and the spawned loop.
 */
#include "common/disk_limit.h"
#include "common/stub_http_server.h"
#include "common/temp_home.h"
#include "mcp/agent_cli_path.h"
#include "mcp/mcp_server_state.h"
#include "mcp/pet_tools.h"
#include "petcore/agent_work.h"
#include "petcore/pet_fixture.h"
#include "support/files.h"
#include "support/json.h"
#include "support/process.h"
#include "support/runtime.h"
#include "usage_scan/usage_scan_loop.h"
#include "usage_scan/usage_scanner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace qm::usage_scan {

// What gtest prints for an unexpected credit.
void PrintTo(const AgentTokens& found, std::ostream* out);
// Declared in qm::usage_scan so that gtest finds it by argument-dependent lookup. A failed
// ElementsAre then prints each credit as the agent's name and its count, not as raw bytes.
void PrintTo(const AgentTokens& found, std::ostream* out)
{
    *out << agent_name(found.agent) << " " << found.tokens;
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds one complete token_count line. total is the session's cumulative total_tokens and last is
// the call's own total. The trailing line feed lets the scanner treat the line as finished.
std::string codex_event(std::uint64_t total, std::uint64_t last, std::uint64_t input = 0)
{
    // Zero stands for "same as total", so a caller cannot ask for an input count of zero. The fork
    // lines in the long-history test pass 1 to make their input differ from their total.
    if (input == 0)
        input = total;
    return R"({"timestamp":"2025-06-01T10:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)"
        + std::to_string(input)
        + R"(,"cached_input_tokens":0,"output_tokens":0,"reasoning_output_tokens":0,"total_tokens":)"
        + std::to_string(total) + R"(},"last_token_usage":{"total_tokens":)" + std::to_string(last)
        + R"(},"model_context_window":272000},"rate_limits":null}})" + "\n";
}

// A session_meta line as Codex 0.177 writes it, its instructions left out. A fork of that release
// names its parent and where in the parent's log it branched off.
std::string codex_meta(std::string_view id, std::string_view forked_from = {})
{
    // Both parts stay empty for a session that is not a fork, so a plain session_meta carries no
    // forked_from_id and no history_base.
    std::string fork, base;
    if (!forked_from.empty()) {
        // The fork names its parent twice: once in forked_from_id, and again in history_base
        // together with where the parent's log was cut.
        fork = R"("forked_from_id":")" + std::string(forked_from)
            + R"(","forked_from_ordinal_exclusive":23,)";
        base = R"(,"history_base":{"thread_id":")" + std::string(forked_from)
            + R"(","end_ordinal_exclusive":23,"end_byte_offset":40972},"multi_agent_version":"v1")";
    }
    // The same id fills both session_id and id, so whichever field the scanner reads, the session
    // is the one named.
    return R"({"timestamp":"2026-12-17T23:38:31.175Z","ordinal":0,"type":"session_meta","payload":{"account_scoped":true,"session_id":")"
        + std::string(id) + R"(","id":")" + std::string(id) + R"(",)" + fork
        + R"("timestamp":"2026-12-17T23:38:31.154Z","cwd":"/home/dev/work","runtime_workspace_roots":["/home/dev/work"],"originator":"codex_exec","cli_version":"0.177.3","source":"exec","thread_source":"user","model_provider":"openai","history_mode":"paginated")"
        + base + R"(,"context_window":{"window_id":"01a2865f-2172-7ca1-866b-e6b2e806a5fc"}}})"
        + "\n";
}

// One `codex exec` turn as Codex 0.177 logs it: its start, one model call's token_count with the
// session's totals so far and the call's own, its end.
std::string codex_turn(std::uint64_t input_so_far, std::uint64_t output_so_far, std::uint64_t input,
    std::uint64_t output)
{
    // Each usage record's total_tokens is in plus out. For example, (1000, 50) writes a total of
    // 1050, which is what a turn credits when it is the session's first.
    auto usage = [](std::uint64_t in, std::uint64_t out) {
        return R"({"input_tokens":)" + std::to_string(in)
            + R"(,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":)"
            + std::to_string(out) + R"(,"reasoning_output_tokens":0,"total_tokens":)"
            + std::to_string(in + out) + "}";
    };
    // Three finished lines: task_started, then the token_count that carries both records, then
    // task_complete. Only the middle line holds counts.
    return std::string(
               R"({"timestamp":"2026-12-17T23:38:31.245Z","ordinal":26,"type":"event_msg","payload":{"type":"task_started","turn_id":"01a2865f-21c0-7f80-8f87-e52923d1a479","started_at":1797550711,"model_context_window":258400,"collaboration_mode_kind":"default"}})")
        + "\n"
        + R"({"timestamp":"2026-12-17T23:38:31.314Z","ordinal":33,"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
        + usage(input_so_far, output_so_far) + R"(,"last_token_usage":)" + usage(input, output)
        + R"(,"last_usage_includes_reasoning":false,"model_context_window":258400},"rate_limits":{"limit_id":"codex","limit_name":null,"primary":null,"secondary":null,"credits":null,"individual_limit":null,"spend_control_reached":null,"plan_type":null,"rate_limit_reached_type":null}}})"
        + "\n"
        + R"({"timestamp":"2026-12-17T23:38:31.322Z","ordinal":34,"type":"event_msg","payload":{"type":"task_complete","turn_id":"01a2865f-21c0-7f80-8f87-e52923d1a479","last_agent_message":"ok done","duration_ms":78}})"
        + "\n";
}

// The session id ends the file stem. The real-Codex test relies on this when it reads ids back as
// the last 36 characters of each stem.
std::string rollout_name(std::string_view session_id)
{
    return "rollout-2026-12-17T23-38-17-" + std::string(session_id) + ".jsonl";
}

// A token_count event with the two totals written as given (any JSON text).
std::string codex_event_text(std::string_view total, std::string_view last)
{
    // The totals are pasted in without quoting, so a caller can put a negative number, a fraction,
    // a string, null or an object where a count belongs. input_tokens stays fixed at 1.
    return R"({"timestamp":"2025-06-01T10:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":0,"reasoning_output_tokens":0,"total_tokens":)"
        + std::string(total) + R"(},"last_token_usage":{"total_tokens":)" + std::string(last)
        + R"(},"model_context_window":272000},"rate_limits":null}})" + "\n";
}

// An assistant line whose message id de-duplicates its credit. The four usage counts are written
// separately and summed by the scanner.
std::string claude_line(std::string_view id, std::uint64_t input, std::uint64_t output,
    std::uint64_t creation = 0, std::uint64_t read = 0, std::string_view timestamp = "")
{
    std::string line
        = R"({"parentUuid":null,"isSidechain":false,"type":"assistant","message":{"id":")"
        + std::string(id)
        + R"(","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":)"
        + std::to_string(input) + R"(,"cache_creation_input_tokens":)" + std::to_string(creation)
        + R"(,"cache_read_input_tokens":)" + std::to_string(read) + R"(,"output_tokens":)"
        + std::to_string(output) + R"(}})";
    // Without a timestamp the line has no timestamp field at all, rather than an empty one.
    if (!timestamp.empty())
        line += R"(,"timestamp":")" + std::string(timestamp) + "\"";
    // Closes the outer object that timestamp was appended to, and ends the line.
    return line + "}\n";
}

// Places the logs inside a TempHome at the folders the scanner walks: dated session folders for
// Codex, a project folder for Claude.
class UsageScanTest : public ::testing::Test {
protected:
    fs::path codex_log(std::string_view name = "rollout-a.jsonl")
    {
        return m_home.path() / ".codex/sessions/2025/06/01" / name;
    }
    fs::path claude_log(std::string_view name = "session-a.jsonl")
    {
        return m_home.path() / ".claude/projects/-work-app" / name;
    }

    // Creates the parent folders, then appends the bytes unchanged. Appending "" only creates the
    // file. Tests do that before start() so the first start records the log at offset zero, and
    // everything appended later counts as new.
    static void append(const fs::path& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    // The data folder holds the cursors file; the home path is where the agents' log folders are
    // looked up.
    UsageScanner scanner() { return UsageScanner(m_home.data_folder(), m_home.path()); }

    // A scanner that has started with no cursors file and the logs given so far.
    UsageScanner started()
    {
        // start() has to run before any pass(). Returning the started scanner by value hands its
        // state to the caller.
        auto s = scanner();
        s.start();
        return s;
    }

    std::string cursors_text() const
    {
        // value() asserts that the read did not fail; a missing file reads as an empty string.
        return files::read_if_exists(m_home.data_folder() / cursors_file_name).value().value_or("");
    }

    testing::TempHome m_home;
};

// The logs already hold 5000 Codex tokens and 30 Claude tokens before the first start. None of
// them is credited, and their sizes become the saved offsets.
TEST_F(UsageScanTest, the_first_start_counts_no_history_and_marks_every_log_as_read)
{
    append(codex_log(), codex_event(5000, 5000));
    append(claude_log(), claude_line("msg_1", 10, 20));
    auto s = started();

    // Reads the file back from disk, showing that start() itself saved the offsets and no pass was
    // needed.
    auto loaded = read_cursors(m_home.data_folder());
    ASSERT_EQ(loaded.file, CursorsFile::Read);
    EXPECT_EQ(loaded.state.offsets.at(codex_log().string()), fs::file_size(codex_log()));
    EXPECT_EQ(loaded.state.offsets.at(claude_log().string()), fs::file_size(claude_log()));
    EXPECT_THAT(s.pass(), IsEmpty());

    // The history's cumulative Codex total is the starting point: only the advance counts.
    append(codex_log(), codex_event(5600, 600));
    // The history's last total of 5000 becomes the starting point, so the new event credits 5600 -
    // 5000 = 600, not its last_token_usage or its full total.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 600 }));
}

TEST_F(UsageScanTest, codex_events_count_by_the_advance_of_their_total)
{
    append(codex_log(), "");
    auto s = started();
    // Totals go 0 → 1200 → 2000 in one pass, so the pass credits 2000 as a single Codex entry.
    append(codex_log(), codex_event(1200, 1200) + codex_event(2000, 800));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 2000 }));

    // Codex re-emits the same total: nothing more.
    append(codex_log(), codex_event(2000, 800) + codex_event(2000, 800));
    // Totals of 2000 repeated advance by zero, and a pass with nothing to credit returns an empty
    // list, not a zero entry.
    EXPECT_THAT(s.pass(), IsEmpty());
    append(codex_log(), codex_event(2300, 300));
    // 2300 - 2000 = 300.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 300 }));
}

// Fixed session ids reused by the fork tests below. The fork's session_meta names parent_id as
// where it branched from.
constexpr std::string_view parent_id = "01a2865e-ec43-7e22-87db-ad64ee5436ac";
constexpr std::string_view fork_id = "01a2865f-216f-7402-85be-e9b7abff6a8d";

TEST_F(UsageScanTest, a_forked_codex_session_replaying_its_parent_is_not_credited_again)
{
    append(codex_log(), "");
    auto s = started();
    // The parent's own log goes from 0 to 1500, so 1500 is credited.
    append(codex_log(), codex_meta(parent_id) + codex_event(1000, 1000) + codex_event(1500, 500));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 1500 }));

    // As older Codex releases fork: the fork's own session_meta, then the parent's log replayed.
    auto fork = codex_log(rollout_name(fork_id));
    // Replays the parent's events up to 1500 under the fork's name, then goes on to 1900. Only
    // 1900 - 1500 = 400 is new.
    append(fork,
        codex_meta(fork_id) + codex_meta(parent_id) + codex_event(1000, 1000)
            + codex_event(1500, 500) + codex_event(1900, 400));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 400 }));
    // Its next events, after a restart too.
    append(fork, codex_event(2000, 100));
    // A fresh scanner built from the cursors file still knows that this fork stands at 2000, so
    // the event credits just 2100 - 2000 = 100.
    EXPECT_THAT(started().pass(), ElementsAre(AgentTokens { Agent::Codex, 100 }));
}

TEST_F(UsageScanTest, codex_sessions_are_told_apart_by_their_ids_not_by_their_totals)
{
    constexpr std::string_view a = "01a2865e-ec43-7e22-87db-ad64ee5436ac";
    constexpr std::string_view b = "01a2865e-eecb-7a21-a3be-f6561ca63d9e";
    constexpr std::string_view c = "01a2865e-f0d6-76c2-8b10-086f6ddfb392";
    constexpr std::string_view f = "01a2865f-216f-7402-85be-e9b7abff6a8d";
    // The session has spent 1000 in and 50 out, all of it in this one call: a total of 1050.
    const std::string first = codex_turn(1000, 50, 1000, 50);
    // A second turn of the same session: the totals reach 2100, of which this call is 1050.
    const std::string second = codex_turn(2000, 100, 1000, 50);
    // After the text is appended: a new scanner if asked (a restart), then a pass, unless the
    // step is marked to wait for the next one.
    enum Then { Pass, Restart, Wait };
    // file is the session id that names the log appended to; credited is what the following pass
    // must return, with 0 meaning an empty list.
    struct Step {
        std::string_view file;
        std::string text;
        std::uint64_t credited;
        Then then { Pass };
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    // Each case runs on fresh folders. Three sessions ending at the same 1050 are each credited in
    // full, whether seen one per pass or in one pass (3 × 1050 = 3150). A fork of a at 2100 that
    // reaches 3150 credits 1050, and so does a going on to 3150. A log named b that replays a's
    // session from 1050 to 2100 credits 1050. An older-style fork replaying a to 2100 credits 0,
    // then its own turn to 2650 credits 550.
    const std::vector<Case> cases {
        { "three codex exec runs that end at the same total",
            { { a, codex_meta(a) + first, 1050 }, { b, codex_meta(b) + first, 1050 },
                { c, codex_meta(c) + first, 1050, Restart } } },
        { "the same three found in one pass",
            { { a, codex_meta(a) + first, 0, Wait }, { b, codex_meta(b) + first, 0, Wait },
                { c, codex_meta(c) + first, 3150 } } },
        { "a session resumed in its log goes on from its total",
            { { a, codex_meta(a) + first, 1050 }, { a, second, 1050, Restart } } },
        { "a fork that goes on from its parent's total, and the parent going on the same way",
            { { a, codex_meta(a) + first + second, 2100 },
                { f, codex_meta(f, a) + codex_turn(3000, 150, 1000, 50), 1050 },
                { a, codex_turn(3000, 150, 1000, 50), 1050, Restart },
                { f, codex_turn(4000, 200, 1000, 50), 1050, Restart } } },
        { "a resumed session replayed into a log of its own",
            { { a, codex_meta(a) + first, 1050 },
                { b, codex_meta(a) + first + second, 1050, Restart } } },
        { "an older fork replays its parent, the parent's own session_meta first",
            { { a, codex_meta(a) + first + second, 2100 },
                { f, codex_meta(f) + codex_meta(a) + first + second, 0, Restart },
                { f, codex_turn(2500, 150, 500, 50), 550, Restart } } },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Removing the data folder drops the cursors file, so each case begins with a first start
        // that knows no earlier session.
        fs::remove_all(m_home.data_folder());
        fs::remove_all(m_home.path() / ".codex");
        // The sessions folder must exist before start() so that the logs added later are found.
        fs::create_directories(codex_log().parent_path());
        auto s = started();
        for (auto& step : test.steps) {
            // Appends to the log named after the step's session id, creating it on its first step.
            append(codex_log(rollout_name(step.file)), step.text);
            // Leaves the text unread, so the next step's pass sees several logs at once.
            if (step.then == Wait)
                continue;
            // Replaces the scanner with one started from the saved cursors file, as a new process
            // would be.
            if (step.then == Restart)
                s = started();
            std::vector<AgentTokens> expected;
            // Zero expects an empty list, which shows that a pass reports no agent whose credit
            // came to nothing.
            if (step.credited > 0)
                expected.push_back({ Agent::Codex, step.credited });
            EXPECT_EQ(s.pass(), expected) << step.file;
        }
    }
}

TEST_F(UsageScanTest, real_codex_exec_runs_a_resume_and_a_fork_each_count_their_model_calls_once)
{
    // Runs the installed codex program against a local server. The test is skipped where the
    // program cannot be found.
    auto codex = testing::agent_cli("codex");
    if (!codex)
        GTEST_SKIP() << "codex is not installed (tests/mcp/agent_clis)";
    // A model that answers every call alike: 1000 tokens in, 50 out.
    auto event = [](std::string_view type, std::string_view data) {
        return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
    };
    // Server-sent events for one response whose usage is 1000 in and 50 out, so each run's single
    // model call totals 1050.
    const std::string stream
        = event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})")
        + event("response.output_item.done",
            R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"msg_1","content":[{"type":"output_text","text":"ok done"}]}})")
        + event("response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":0},"output_tokens":50,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":1050}}})");
    // Every request gets the same complete event stream, whatever it asks.
    testing::StubHttpServer model([&](const testing::StubRequest&,
                                      testing::StubConnection& connection) {
        connection.send(testing::whole_response("HTTP/1.1 200 OK", "text/event-stream", stream));
    });
    auto codex_home = m_home.path() / ".codex";
    // Points the codex configuration at the local server's /v1 path through the responses wire
    // API.
    append(codex_home / "config.toml",
        "model = \"gpt-stub\"\nmodel_provider = \"stub\"\n[model_providers.stub]\nname = "
        "\"stub\"\nbase_url = \""
            + model.url() + "/v1\"\nwire_api = \"responses\"\n");
    auto work = m_home.path() / "work";
    fs::create_directories(work);
    // HOME and CODEX_HOME are set to the temporary home, so the session logs land where the
    // scanner looks. An ASSERT failure returns from this lambda only; the test goes on with the
    // failure recorded.
    auto run_codex = [&](std::vector<std::string> arguments) {
        Command command;
        command.argv = { codex->string(), "exec", "--skip-git-repo-check" };
        command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
        command.cwd = work;
        command.env_overrides
            = { { "HOME", m_home.path().string() }, { "CODEX_HOME", codex_home.string() } };
        auto outcome = run(command, std::chrono::seconds(120));
        ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
        ASSERT_TRUE(outcome.value().success()) << outcome.value().err;
    };
    // Lists the session ids found under the sessions folder, each taken as the last 36 characters
    // of its log's stem.
    auto sessions = [&] {
        std::vector<std::string> ids;
        std::vector<std::string> found;
        walk_jsonl_files(codex_home / "sessions", found);
        for (auto& path : found)
            ids.push_back(
                fs::path(path).stem().string().substr(fs::path(path).stem().string().size() - 36));
        return ids;
    };
    fs::create_directories(codex_home / "sessions");
    // Started on an empty sessions folder, so every run below is new to the scanner.
    auto s = started();

    run_codex({ "say hi" });
    // One run, one model call: 1050.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 1050 }));
    auto first = sessions();
    ASSERT_EQ(first.size(), 1u);
    // Two more runs that end at the very same totals.
    run_codex({ "say hi" });
    run_codex({ "say hi" });
    // Two runs that each end at 1050, credited 2 × 1050 = 2100 in one pass.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 2100 }));
    // Resuming the first session adds one more call of 1050 on top of its earlier total.
    run_codex({ "resume", first[0], "again" });
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 1050 }));
    // The fork's log goes on from its parent's total of 2100.
    run_codex({ "fork", first[0], "forked" });
    // Checked through a fresh scanner: the fork stands at 3150, and only 3150 - 2100 = 1050 is
    // new.
    EXPECT_THAT(started().pass(), ElementsAre(AgentTokens { Agent::Codex, 1050 }));
    // Five runs made five model requests and left four session logs.
    EXPECT_EQ(sessions().size(), 4u);
    EXPECT_EQ(model.requests().size(), 5u);
}

TEST_F(UsageScanTest, one_pass_over_a_long_history_credits_copied_events_once)
{
    // Two long sessions that share their first events (a fork, a resumed session), met in one
    // pass: whichever comes first, more events follow its copy than the memory kept between
    // passes holds.
    append(codex_log("rollout-parent.jsonl"), "");
    // The empty logs exist before start(), so all the history below is read as new.
    append(codex_log("rollout-fork.jsonl"), "");
    append(claude_log("parent.jsonl"), "");
    append(claude_log("resumed.jsonl"), "");
    auto s = started();
    std::string shared_codex, parent_codex, fork_codex, shared_claude, parent_claude,
        resumed_claude;
    // Five shared events with totals 100 to 500, and five shared Claude messages of 100 each.
    for (std::uint64_t i = 1; i <= 5; ++i) {
        shared_codex += codex_event(i * 100, 100);
        shared_claude += claude_line("msg_shared_" + std::to_string(i), 100, 0);
    }
    // Both sessions run on past recent_total_limit events beyond the shared part, so the scanner
    // must handle more distinct events than it keeps in memory between passes.
    for (std::uint64_t i = 6; i <= recent_total_limit + 10; ++i) {
        parent_codex += codex_event(i * 100, 100);
        // The fork goes on from 500 in steps of 50. Its i-th event has a total of 500 + (i - 5) ×
        // 50.
        fork_codex += codex_event(500 + (i - 5) * 50, 50, 1);
    }
    for (std::uint64_t i = 0; i < recent_message_limit + 10; ++i) {
        parent_claude += claude_line("msg_parent_" + std::to_string(i), 1, 0);
        resumed_claude += claude_line("msg_resumed_" + std::to_string(i), 2, 0);
    }
    // Parent log: its own session_meta, the shared events, then its own events.
    append(codex_log("rollout-parent.jsonl"), codex_meta(parent_id) + shared_codex + parent_codex);
    // The fork's log starts with its own session_meta, then its parent's, then the replayed shared
    // events and its own.
    append(codex_log("rollout-fork.jsonl"),
        codex_meta(fork_id) + codex_meta(parent_id) + shared_codex + fork_codex);
    append(claude_log("parent.jsonl"), shared_claude + parent_claude);
    append(claude_log("resumed.jsonl"), shared_claude + resumed_claude);

    // The parent credits its whole final total (limit + 10) × 100. The fork credits only its
    // advance past the shared 500: its last total is 500 + (limit + 5) × 50, so (limit + 5) × 50.
    std::uint64_t codex = (recent_total_limit + 10) * 100 + (recent_total_limit + 5) * 50;
    // The five shared messages count once, 5 × 100. Then each of limit + 10 pairs adds 1 from the
    // parent and 2 from the resumed file.
    std::uint64_t claude = 5 * 100 + (recent_message_limit + 10) * 3;
    EXPECT_THAT(s.pass(),
        ElementsAre(AgentTokens { Agent::Codex, codex }, AgentTokens { Agent::Claude, claude }));
}

TEST_F(UsageScanTest, claude_lines_sum_the_four_usage_counts)
{
    append(claude_log(), "");
    auto s = started();
    append(claude_log(), claude_line("msg_1", 10, 20, 5, 100));
    // 10 input + 20 output + 5 cache creation + 100 cache read = 135.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 135 }));
}

TEST_F(UsageScanTest, one_claude_message_counts_once_across_its_lines_and_files)
{
    append(claude_log(), "");
    auto s = started();
    // One line per content block, the usage growing as the response streamed.
    append(claude_log(),
        claude_line("msg_a", 100, 0) + claude_line("msg_a", 100, 15)
            + claude_line("msg_a", 100, 50));
    // Three snapshots of msg_a count as its largest, 100 + 50 = 150, not their sum of 315.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 150 }));

    // The same response copied into a side-chain or resumed-session file.
    append(
        claude_log("session-b.jsonl"), claude_line("msg_a", 100, 50) + claude_line("msg_b", 1, 2));
    // msg_a's copy is already credited at 150, so only msg_b's 1 + 2 = 3 is new.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 3 }));

    // A later, larger snapshot of a known message adds only its increase.
    append(claude_log(), claude_line("msg_a", 100, 70));
    // msg_a grows to 170, so 170 - 150 = 20.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 20 }));
}

TEST_F(UsageScanTest, copies_of_messages_older_than_the_first_start_are_not_counted)
{
    // msg_old is in the log before the first start, with a timestamp far before it.
    append(claude_log(), claude_line("msg_old", 10, 10, 0, 0, "2020-01-01T00:00:00.000Z"));
    auto s = started();
    append(claude_log("resumed.jsonl"),
        claude_line("msg_old", 10, 10, 0, 0, "2020-01-01T00:00:00.000Z")
            + claude_line("msg_new", 1, 1, 0, 0, "2999-01-01T00:00:00.000Z"));
    // The copy of msg_old in the new file is not credited. msg_new, with a later timestamp, adds 1
    // + 1 = 2.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 2 }));
}

TEST_F(UsageScanTest, an_unfinished_last_line_waits_for_its_line_feed)
{
    append(claude_log(), "");
    auto s = started();
    auto line = claude_line("msg_1", 10, 20);
    // The first line is whole and credits 2. The next 30 bytes have no line feed yet.
    append(claude_log(), claude_line("msg_0", 1, 1) + line.substr(0, 30));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 2 }));
    auto cursor = read_cursors(m_home.data_folder()).state.offsets.at(claude_log().string());
    // The saved offset stops at the start of the unfinished line, 30 bytes short of the end, so a
    // later pass reads that line from its first byte.
    EXPECT_EQ(cursor, fs::file_size(claude_log()) - 30);

    // With no more bytes, the unfinished line is still not taken.
    EXPECT_THAT(s.pass(), IsEmpty());
    append(claude_log(), line.substr(30));
    // The completed line is read whole: 10 + 20 = 30.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 30 }));
}

TEST_F(UsageScanTest, only_files_ending_exactly_in_jsonl_are_read)
{
    append(claude_log(), "");
    auto s = started();
    // Neither the upper-case extension, nor a name that is only the extension, nor a trailing .bak
    // is read. Only real.jsonl's 80 counts.
    append(claude_log("log.JSONL"), claude_line("msg_1", 10, 0));
    append(claude_log(".jsonl"), claude_line("msg_2", 20, 0));
    append(claude_log("notes.jsonl.bak"), claude_line("msg_3", 40, 0));
    append(claude_log("real.jsonl"), claude_line("msg_4", 80, 0));
    // The cursors file could not keep this path: counted at every pass if it were read.
    append(claude_log("bad-\xff.jsonl"), claude_line("msg_5", 160, 0));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 80 }));
}

TEST_F(UsageScanTest, broken_lines_are_skipped_and_the_cursor_moves_past_them)
{
    append(claude_log(), "");
    auto s = started();
    // Between two good lines: text that is not JSON, bytes that are not valid UTF-8, and counts
    // that are negative, fractional or quoted. The last good line ends in a carriage return and a
    // line feed.
    append(claude_log(),
        claude_line("msg_1", 1, 0) + "not json \"usage\"\n"
            + "{\"type\":\"assistant\",\"usage\":\xff\xfe}\n"
            + "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_x\",\"usage\":{\"input_tokens\":-"
              "5,"
              "\"output_tokens\":2.5,\"cache_read_input_tokens\":\"7\"}}}\n"
            + claude_line("msg_2", 2, 0) + "\r\n");
    // Only msg_1's 1 and msg_2's 2 are credited. The carriage return does not spoil the line
    // before it.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 3 }));
    // Skipped lines still move the cursor, so they are not read again.
    EXPECT_EQ(read_cursors(m_home.data_folder()).state.offsets.at(claude_log().string()),
        fs::file_size(claude_log()));
}

TEST_F(UsageScanTest, a_restart_between_two_passes_counts_nothing_twice)
{
    append(codex_log(), "");
    append(claude_log(), "");
    {
        auto s = started();
        append(codex_log(), codex_event(1000, 1000));
        append(claude_log(), claude_line("msg_a", 10, 5));
        EXPECT_THAT(s.pass(),
            ElementsAre(AgentTokens { Agent::Codex, 1000 }, AgentTokens { Agent::Claude, 15 }));
    }
    // The 1000 event is written again, then an advance to 1250: only 250 is new.
    append(codex_log(), codex_event(1000, 1000) + codex_event(1250, 250));
    // In another file, msg_a's known 15 is copied and then grows to 19: 4 is credited.
    append(claude_log("side.jsonl"), claude_line("msg_a", 10, 5) + claude_line("msg_a", 10, 9));
    auto again = started();
    EXPECT_THAT(again.pass(),
        ElementsAre(AgentTokens { Agent::Codex, 250 }, AgentTokens { Agent::Claude, 4 }));
}

TEST_F(UsageScanTest, an_unreadable_cursors_file_is_kept_aside_and_nothing_is_counted_twice)
{
    auto cursors = m_home.data_folder() / cursors_file_name;
    // Five unreadable forms: empty, cut-off JSON, an array, an object with no offsets, and a
    // folder in place of the file.
    for (std::string unreadable :
        { "", "{\"offsets\": {", "[]", R"({"codex_totals": {}})", "(folder)" }) {
        SCOPED_TRACE(unreadable);
        fs::remove_all(m_home.data_folder());
        fs::remove_all(m_home.path() / ".claude");
        fs::remove_all(m_home.path() / ".codex");
        // 1000 tokens of each agent, already counted by an earlier run.
        append(claude_log(), claude_line("msg_1", 1000, 0, 0, 0, "2999-01-01T00:00:00.000Z"));
        append(codex_log(), codex_event(1000, 1000));
        // A folder that has something inside cannot be read as the cursors file, nor simply
        // overwritten by it.
        if (unreadable == "(folder)")
            fs::create_directories(cursors / "inside");
        else
            files::write_atomically(cursors, unreadable).value();

        // Twice: a cursors file that stays unreadable would credit the history at every start.
        for (int start = 0; start < 2; ++start) {
            auto s = started();
            EXPECT_THAT(s.pass(), IsEmpty());
        }
        // Kept copies are named cursors_file_name plus ".unreadable-" and a suffix. Exactly one
        // must exist, holding the original text or folder.
        std::vector<std::string> kept;
        for (auto& entry : fs::directory_iterator(m_home.data_folder()))
            if (entry.path().filename().string().starts_with(
                    std::string(cursors_file_name) + ".unreadable-"))
                kept.push_back(fs::is_directory(entry.path())
                        ? "(folder)"
                        : *files::read_if_exists(entry.path()).value());
        EXPECT_THAT(kept, ElementsAre(unreadable));
        EXPECT_EQ(read_cursors(m_home.data_folder()).file, CursorsFile::Read);

        // After the recovery, only new data counts: the Codex total goes 1000 → 1300 for 300, and
        // msg_2 adds 7.
        auto s = started();
        append(claude_log(), claude_line("msg_2", 7, 0));
        append(codex_log(), codex_event(1300, 300));
        EXPECT_THAT(s.pass(),
            ElementsAre(AgentTokens { Agent::Codex, 300 }, AgentTokens { Agent::Claude, 7 }));
    }
}

TEST_F(UsageScanTest, a_log_replaced_or_rewritten_shorter_is_read_from_its_start)
{
    // Writes a new file beside the log and renames it over the log, so the same path now names a
    // different file.
    auto replace = [](const fs::path& path, std::string_view text) {
        auto fresh = path.parent_path() / "incoming.tmp";
        append(fresh, text);
        fs::rename(fresh, path);
    };
    append(codex_log(), "");
    append(claude_log(), "");
    append(claude_log("other.jsonl"), "");
    auto s = started();
    append(codex_log(), codex_event(1000, 1000) + codex_event(1500, 500));
    append(claude_log(), claude_line("msg_1", 1000, 200) + claude_line("msg_2", 300, 0));
    append(claude_log("other.jsonl"), claude_line("msg_3", 50, 0));
    // Codex reaches 1500. Claude sums 1200 + 300 + 50 = 1550.
    EXPECT_THAT(s.pass(),
        ElementsAre(AgentTokens { Agent::Codex, 1500 }, AgentTokens { Agent::Claude, 1550 }));

    // A new Codex session renamed over the old log: its totals start again from nothing.
    replace(codex_log(), codex_event(200, 200) + codex_event(700, 500));
    // The Claude log rewritten in place, shorter, keeping one message it had.
    {
        // Truncated and rewritten shorter than the saved offset, so it is read from its start.
        // msg_2's 300 is already known, and only msg_4's 80 is new.
        std::ofstream rewrite(claude_log(), std::ios::binary | std::ios::trunc);
        rewrite << claude_line("msg_2", 300, 0) + claude_line("msg_4", 80, 0);
    }
    // Another one replaced by a longer copy of itself with a new message.
    replace(claude_log("other.jsonl"),
        claude_line("msg_3", 50, 0) + claude_line("msg_5", 11, 0) + claude_line("msg_6", 9, 0));
    EXPECT_THAT(s.pass(),
        ElementsAre(AgentTokens { Agent::Codex, 700 }, AgentTokens { Agent::Claude, 100 }));
    // Nothing changed since the last pass, so nothing is read twice.
    EXPECT_THAT(s.pass(), IsEmpty());

    // The same, across a restart: the file knows which file each cursor belongs to.
    replace(codex_log(), codex_event(200, 200) + codex_event(700, 500) + codex_event(760, 60));
    auto again = started();
    EXPECT_THAT(again.pass(), ElementsAre(AgentTokens { Agent::Codex, 60 }));
}

TEST_F(UsageScanTest, a_line_claiming_more_than_any_session_can_spend_is_not_credited)
{
    append(codex_log(), "");
    append(claude_log(), "");
    auto s = started();
    // 2^32 tokens: the largest count a single line or a single advance may carry and still be
    // credited.
    const std::uint64_t limit = std::uint64_t(1) << 32;
    // The uint64 maximum and 2^32 + 1 are dropped, while exactly 2^32 is kept. With msg_small,
    // Claude is credited 2^32 + 5.
    append(claude_log(),
        claude_line("msg_huge", 18446744073709551615ull, 0) + claude_line("msg_over", limit, 1)
            + claude_line("msg_at", limit, 0) + claude_line("msg_small", 5, 0));
    // Totals go 1000, an impossible maximum, 1400, then a jump of more than 2^32. Only the two
    // real steps count: 1000 + 400 = 1400.
    append(codex_log(),
        codex_event(1000, 1000) + codex_event(18446744073709551615ull, 5) + codex_event(1400, 400)
            + codex_event(1400 + limit + 1, 1));
    EXPECT_THAT(s.pass(),
        ElementsAre(AgentTokens { Agent::Codex, 1400 }, AgentTokens { Agent::Claude, limit + 5 }));
    // The next real line counts by its advance over the last real total.
    append(codex_log(), codex_event(1450, 50));
    // The dropped totals are not taken as the new base, so 1450 advances from 1400 by 50.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 50 }));
}

TEST_F(UsageScanTest, a_malformed_codex_total_is_skipped_and_changes_nothing)
{
    // Negative, quoted, fractional, null and object totals; a valid total with a negative last
    // count; and a cumulative record with no total at all.
    const std::string malformed[] = {
        codex_event_text("-1", "5"),
        codex_event_text("\"x\"", "5"),
        codex_event_text("2.5", "5"),
        codex_event_text("null", "5"),
        codex_event_text("{}", "5"),
        codex_event_text("1000005", "-1"),
        // No total_tokens in the cumulative record at all.
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":7},"last_token_usage":{"total_tokens":7}}}})"
        "\n",
    };
    for (auto& line : malformed) {
        SCOPED_TRACE(line);
        fs::remove_all(m_home.data_folder());
        fs::remove_all(m_home.path() / ".codex");
        // History at 1000000 before the start sets the base.
        append(codex_log(), codex_event(1000000, 1000000));
        auto s = started();
        append(codex_log(), line);
        // The malformed line credits nothing. It also must not move the base: if the 1000005 line
        // had counted, the next event would credit 5 instead of 10.
        EXPECT_THAT(s.pass(), IsEmpty());
        append(codex_log(), codex_event(1000010, 10));
        EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 10 }));
        // Within one pass, and across a restart, just the same.
        append(codex_log(), line + codex_event(1000030, 20));
        EXPECT_THAT(started().pass(), ElementsAre(AgentTokens { Agent::Codex, 20 }));
    }
}

TEST_F(UsageScanTest, a_cursors_file_with_offsets_alone_still_counts_codex_by_advance)
{
    append(codex_log(), codex_event(4000, 4000));
    // The whole 4000-token history is marked as read by a cursors file written by hand, with
    // offsets and nothing else.
    auto counted = fs::file_size(codex_log());
    files::write_atomically(m_home.data_folder() / cursors_file_name,
        R"({"offsets": {")" + codex_log().string() + "\": " + std::to_string(counted) + "}}")
        .value();
    append(codex_log(), codex_event(4100, 100));
    auto s = started();
    // Only 4100 - 4000 = 100 is credited, even though the cursors file recorded no Codex totals.
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Codex, 100 }));
}

TEST_F(UsageScanTest, a_folder_link_loop_is_walked_once)
{
    append(claude_log(), "");
    // One link points at its own folder and another back up at the projects root, so a walk that
    // follows links without checking would go round forever.
    fs::create_directory_symlink(claude_log().parent_path(), claude_log().parent_path() / "loop");
    fs::create_directory_symlink(
        m_home.path() / ".claude/projects", claude_log().parent_path() / "up");
    std::vector<std::string> found;
    walk_jsonl_files(m_home.path() / ".claude/projects", found);
    // Only one path is reported, the log's real path, not any path through a link.
    EXPECT_THAT(found, ElementsAre(claude_log().string()));

    auto s = started();
    append(claude_log(), claude_line("msg_1", 7, 0));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 7 }));
}

TEST_F(UsageScanTest, lines_longer_than_a_read_block_still_count)
{
    append(claude_log(), "");
    auto s = started();
    std::string big = claude_line("msg_big", 3, 4);
    // Puts 3 MiB of text inside the message's content, making the line longer than a read block.
    big.insert(big.find("hi"), std::string(3 << 20, 'x'));
    // 1 + (3 + 4) + 2 = 10: the lines on both sides of the long one count too.
    append(claude_log(), claude_line("msg_1", 1, 0) + big + claude_line("msg_2", 2, 0));
    EXPECT_THAT(s.pass(), ElementsAre(AgentTokens { Agent::Claude, 10 }));
}

TEST_F(UsageScanTest, the_cursors_file_keeps_offsets_and_reads_back_the_same)
{
    append(codex_log(), "");
    append(claude_log(), "");
    auto s = started();
    append(codex_log(), codex_event(10, 10));
    append(claude_log(), claude_line("msg_1", 1, 0, 0, 0, "2999-01-01T00:00:00.000Z"));
    (void)s.pass();
    // What the file holds parses back to the scanner's in-memory state.
    auto parsed = parse_cursors(cursors_text());
    ASSERT_FALSE(parsed.is_error()) << parsed.error().message();
    EXPECT_EQ(parsed.value(), s.state());
    // The same two-space form as every other state file.
    EXPECT_EQ(json::write_pretty(json::parse(cursors_text()).value().root()), cursors_text());
    // A negative offset, or an object with no offsets, makes the whole file an error.
    EXPECT_TRUE(parse_cursors(R"({"offsets": {"/a": -1}})").is_error());
    EXPECT_TRUE(parse_cursors(R"({"codex_totals": {}})").is_error());
    // A malformed de-duplication key is dropped, the offsets stay.
    auto lenient = parse_cursors(R"({"offsets": {"/a": 5}, "claude_messages": [7]})");
    ASSERT_FALSE(lenient.is_error());
    EXPECT_EQ(lenient.value().offsets.at("/a"), 5u);
    EXPECT_TRUE(lenient.value().claude_messages.entries().empty());
}

TEST(RecentMessages, forgetting_a_message_of_an_earlier_pass_raises_the_horizon_to_its_time)
{
    // credit's third argument is the entry's time key, as find(2)->time_key shows below.
    RecentMessages messages;
    // A long history in one pass comes in file order: forgetting part of it moves no horizon.
    for (std::uint64_t i = 0; i <= recent_message_limit; ++i)
        messages.credit(i, 1, 5000 - i);
    EXPECT_EQ(messages.entries().size(), recent_message_limit);
    EXPECT_EQ(messages.find(0), nullptr);
    EXPECT_EQ(messages.horizon(), 0u);

    // From here, the entries kept are from an earlier pass.
    messages.begin_pass();
    messages.credit(recent_message_limit + 1, 1, 9000);
    EXPECT_EQ(messages.find(1), nullptr);
    // Crediting one more drops key 1, whose time key 4999 was set in an earlier pass, so the
    // horizon rises to 4999.
    EXPECT_EQ(messages.horizon(), 4999u);
    ASSERT_NE(messages.find(2), nullptr);
    // Key 2 stays, with its own time key of 4998.
    EXPECT_EQ(messages.find(2)->time_key, 4998u);
}

TEST(FindMarker, finds_what_a_plain_search_finds_at_every_offset_and_length)
{
    // Near misses (the marker's first bytes, its last byte) everywhere around it, the marker at
    // each place of a buffer and across the ends of the wide compares.
    for (std::string_view marker : { codex_line_marker, claude_line_marker }) {
        // Built from the marker's first two bytes, its last byte, the marker without its last
        // byte, and the marker without its first byte. Each almost matches, so a search that
        // checks too little would report a false hit.
        std::string near_misses = std::string(marker.substr(0, 2)) + "x"
            + std::string(1, marker.back()) + " " + std::string(marker.substr(0, marker.size() - 1))
            + "_\"" + std::string(marker.substr(1));
        // Lengths from 0 to 99 cross the boundaries of the wide compares.
        for (std::size_t length = 0; length < 100; ++length) {
            std::string text;
            while (text.size() < length)
                text += near_misses;
            text.resize(length);
            // The marker is placed at each offset, the end included.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string with_marker
                    = text.substr(0, at) + std::string(marker) + text.substr(at);
                // Both the text alone and the text with the marker must give the same offset as
                // string_view::find. A null result is compared as npos.
                for (const std::string* buffer : { &text, &with_marker }) {
                    const char* begin = buffer->data();
                    const char* end = begin + buffer->size();
                    auto expected = std::string_view(*buffer).find(marker);
                    const char* found = find_marker(begin, end, marker);
                    ASSERT_EQ(
                        found ? static_cast<std::size_t>(found - begin) : std::string_view::npos,
                        expected)
                        << "marker " << marker << " in " << *buffer;
                }
            }
        }
    }
}

TEST(TimeKeys, iso_timestamps_and_unix_times_meet)
{
    // The key is the digits of year, month, day, hour, minute, second and milliseconds run
    // together.
    EXPECT_EQ(time_key_of("2025-06-01T12:34:56.789Z"), 20250601123456789u);
    // Without milliseconds the timestamp has no key, and 0 is returned.
    EXPECT_EQ(time_key_of("2025-06-01T12:34:56Z"), 0u);
    // A Unix time in milliseconds maps to the same digit form, so the two kinds of time can be
    // compared.
    EXPECT_EQ(time_key_of_unix_ms(1735725600123), 20250101100000123u);
}

// Pairs a scanner with PetTest's pet record and shell, so that credit_due_tokens can be checked
// end to end.
class UsageCreditTest : public testing::PetTest {
protected:
    fs::path codex_log() const
    {
        return m_home.path() / ".codex/sessions/2025/01/01/rollout-a.jsonl";
    }
    fs::path claude_log() const
    {
        return m_home.path() / ".claude/projects/-work-app/session-a.jsonl";
    }
    static void append(const fs::path& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }

    // A scanner started on empty logs that has found these tokens in its first pass.
    UsageScanner found(std::uint64_t codex, std::uint64_t claude)
    {
        append(codex_log(), "");
        append(claude_log(), "");
        UsageScanner scanner(m_home.data_folder(), m_home.path());
        scanner.start();
        // A count of zero writes no line, so that agent has nothing to credit.
        if (codex > 0)
            append(codex_log(), codex_event(codex, codex));
        if (claude > 0)
            append(claude_log(), claude_line("msg_" + std::to_string(claude), claude, 0));
        (void)scanner.pass();
        return scanner;
    }
};

TEST_F(UsageCreditTest, a_credit_sends_pet_state_then_usage_changed)
{
    auto scanner = found(2000, 0);
    // With the warning level at 0, no warning line is sent, as the two-event check below shows.
    credit_due_tokens(app(), scanner, [] { return 0; });
    EXPECT_EQ(pet().tokens_today, 2000u);
    EXPECT_EQ(pet().agent_stats.at("Codex").tokens, 2000u);
    auto events = m_shell.events();
    // The pet state goes out before usage-changed, and usage-changed carries a null payload.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pet-state");
    EXPECT_EQ(events[1].name, "usage-changed");
    EXPECT_EQ(events[1].payload, "null");
}

TEST_F(UsageCreditTest, crossing_the_daily_warning_through_the_logs_is_announced)
{
    auto scanner = found(0, 120000);
    // With a level of 100000, crediting 120000 crosses it.
    credit_due_tokens(app(), scanner, [] { return 100000; });
    auto lines = m_shell.events_named("pbp-command");
    // One pbp-command line that shows 120.0k and is marked as an alert.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].payload.find("今天已经用掉 120.0k token 咯，注意悠着点儿～"), std::string::npos);
    EXPECT_NE(lines[0].payload.find("\"alert\""), std::string::npos);
}

TEST_F(UsageCreditTest, a_pass_is_credited_once_however_often_it_is_offered)
{
    auto scanner = found(2000, 35);
    credit_due_tokens(app(), scanner, {});
    // Offering the same pass again adds nothing.
    credit_due_tokens(app(), scanner, {});
    // A start reads the pass back from the cursors file; the record has it already.
    UsageScanner again(m_home.data_folder(), m_home.path());
    again.start();
    credit_due_tokens(app(), again, {});
    // 2000 + 35 = 2035, both in memory and as saved, with one usage-changed for the single credit.
    EXPECT_EQ(pet().tokens_total, 2035u);
    EXPECT_EQ(saved().tokens_total, 2035u);
    EXPECT_EQ(m_shell.events_named("usage-changed").size(), 1u);

    // The next pass's tokens come on top, under a pass of their own.
    append(claude_log(), claude_line("msg_later", 5, 0));
    (void)again.pass();
    // msg_later's 5 is a pass of its own: 2035 + 5 = 2040, and Claude's share is 35 + 5 = 40.
    credit_due_tokens(app(), again, {});
    EXPECT_EQ(saved().tokens_total, 2040u);
    EXPECT_EQ(saved().agent_stats.at("Claude").tokens, 40u);
}

TEST_F(UsageCreditTest, a_cursors_file_that_cannot_be_saved_holds_the_credit_back_until_it_can)
{
    auto scanner = found(0, 0);
    append(claude_log(), claude_line("msg_1", 30, 0));
    {
        // While the disk limit is in force, the pass runs but cannot save the cursors file.
        testing::DiskLimit full(64);
        (void)scanner.pass();
    }
    credit_due_tokens(app(), scanner, {});
    // Nothing is credited for a pass whose cursors were not saved.
    EXPECT_EQ(pet().tokens_total, 0u);
    append(claude_log(), claude_line("msg_2", 12, 0));
    (void)scanner.pass();
    credit_due_tokens(app(), scanner, {});
    // After a pass that saves, both messages are credited: 30 + 12 = 42. Holding the credit back
    // lost nothing.
    EXPECT_EQ(pet().tokens_total, 42u);
}

// The pet as a new start finds it: the record from its file, and what the scanner's start then
// credits.
petcore::Persisted restarted(const fs::path& data, const fs::path& home)
{
    // Starts from whatever the record file holds, as a fresh process would.
    auto state = std::make_shared<petcore::AppState>(petcore::load_pet_state(data));
    ManagedStates states;
    states.manage(state);
    platform::headless::HeadlessShell shell;
    UsageScanner scanner(data, home);
    scanner.start();
    // No runtime is given; this credit runs synchronously on the test's thread.
    credit_due_tokens(AppHandle { &shell, &states, nullptr }, scanner, {});
    // Returns a copy of the pet record, taken under the state's lock.
    return state->with_locked([](const petcore::PetCore& core) { return core.pet; });
}

TEST_F(UsageCreditTest, a_kill_between_a_pass_and_its_credit_neither_loses_nor_doubles_a_token)
{
    // Where the loop's work is cut off: right after the pass saved the cursors, and right after
    // the pet record took the credit.
    enum class KillAt { CursorsSaved, Credited };
    for (KillAt kill_at : { KillAt::CursorsSaved, KillAt::Credited }) {
        SCOPED_TRACE(kill_at == KillAt::CursorsSaved ? "killed after the cursors' save"
                                                     : "killed after the credit");
        fs::remove_all(m_home.data_folder());
        fs::remove_all(m_home.path() / ".codex");
        fs::remove_all(m_home.path() / ".claude");
        append(codex_log(), "");
        append(claude_log(), "");
        // A first start on empty logs writes the cursors file and a record at zero before any
        // tokens exist.
        EXPECT_EQ(restarted(m_home.data_folder(), m_home.path()).tokens_total, 0u);
        append(codex_log(), codex_event(2000, 2000));
        append(claude_log(), claude_line("msg_1", 135, 0));

        // reached carries each stop point from the child to the parent, and go carries the
        // parent's word to carry on.
        int reached[2], go[2];
        ASSERT_EQ(::pipe(reached), 0);
        ASSERT_EQ(::pipe(go), 0);
        pid_t child = ::fork();
        // The child runs what the loop does: it loads the record, starts the scanner, credits,
        // then runs one pass. It stops after the pass ('s') and after its credit ('c').
        if (child == 0) {
            // The loop's start and one of its rounds, stopping at each point until told on.
            auto state = std::make_shared<petcore::AppState>(
                petcore::load_pet_state(m_home.data_folder()));
            ManagedStates states;
            states.manage(state);
            platform::headless::HeadlessShell shell;
            AppHandle app { &shell, &states, nullptr };
            UsageScanner scanner(m_home.data_folder(), m_home.path());
            scanner.start();
            credit_due_tokens(app, scanner, {});
            auto stop = [&](char point) {
                char byte;
                (void)!::write(reached[1], &point, 1);
                (void)!::read(go[0], &byte, 1);
            };
            (void)scanner.pass();
            stop('s');
            credit_due_tokens(app, scanner, {});
            stop('c');
            // _Exit ends the child without running exit handlers or destructors, so nothing of the
            // parent's process state is flushed twice.
            std::_Exit(0);
        }
        char point = 0;
        char wanted = kill_at == KillAt::CursorsSaved ? 's' : 'c';
        // Releases the child past every point before the wanted one, then leaves it blocked at the
        // wanted one.
        while (::read(reached[0], &point, 1) == 1 && point != wanted)
            (void)!::write(go[1], "g", 1);
        ASSERT_EQ(point, wanted);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : { reached[0], reached[1], go[0], go[1] })
            ::close(fd);
        // Confirms the child died from the kill and did not finish by itself.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The cut fell where it was meant to: the cursors have moved past the new lines, and the
        // record has the tokens or not yet.
        EXPECT_EQ(read_cursors(m_home.data_folder()).state.offsets.at(claude_log().string()),
            fs::file_size(claude_log()));
        auto file = petcore::parse_pet(
            files::read_if_exists(m_home.data_folder() / "petstate.json").value().value());
        ASSERT_FALSE(file.is_error());
        // The record file has 0 if the kill came before the credit, and 2000 + 135 = 2135 after
        // it.
        EXPECT_EQ(file.value().tokens_total, kill_at == KillAt::CursorsSaved ? 0u : 2135u);

        // Two restarts in a row must each leave 2135, split 2000 to Codex and 135 to Claude: the
        // pass saved in the cursors file is credited once, not lost and not doubled.
        for (int start = 0; start < 2; ++start) {
            auto pet = restarted(m_home.data_folder(), m_home.path());
            EXPECT_EQ(pet.tokens_total, 2135u) << "start " << start;
            EXPECT_EQ(pet.agent_stats["Codex"].tokens, 2000u);
            EXPECT_EQ(pet.agent_stats["Claude"].tokens, 135u);
        }
    }
}

TEST_F(
    UsageCreditTest, tokens_an_agent_reports_over_mcp_are_not_credited_again_when_its_logs_are_read)
{
    append(codex_log(), "");
    UsageScanner scanner(m_home.data_folder(), m_home.path());
    scanner.start();
    Runtime runtime(1, 1);
    mcp::McpServerState server(app(), "", "0.6.3");
    // The server asks this function whether a client's tokens will come from the logs under this
    // home.
    server.counted_from_logs = [home = m_home.path()](std::string_view client) {
        return counts_client_from_logs(home, client);
    };
    // Sends a pet_task_progress tools call as the given client, runs it on the runtime, waits for
    // its result, and returns the result as compact JSON.
    auto call = [&](std::string client, std::string arguments) {
        json::Sorted params { { "name", "pet_task_progress" },
            { "arguments", json::Sorted::parse(arguments) } };
        auto outcome = boost::asio::co_spawn(runtime.executor(),
            mcp::call_tool(params, std::move(client), server), boost::asio::use_future)
                           .get();
        return json::write_compact(std::get<json::Sorted>(outcome));
    };

    // One Codex task of 2,000 tokens, reported at its end and written to its session log.
    EXPECT_THAT(call("Codex", R"({"task_id":"t1","status":"started"})"), HasSubstr("\"ok\""));
    EXPECT_THAT(
        call("Codex", R"({"task_id":"t1","status":"done","tokens":2000})"), HasSubstr("\"ok\""));
    append(codex_log(), codex_event(2000, 2000));
    (void)scanner.pass();
    credit_due_tokens(app(), scanner, {});
    // Another, done without a count: no estimate on top of what the log gives.
    EXPECT_THAT(
        call("codex-mcp-client", R"({"task_id":"t2","status":"done"})"), HasSubstr("\"ok\""));
    append(codex_log(), codex_event(2500, 500));
    (void)scanner.pass();
    credit_due_tokens(app(), scanner, {});

    // 2000 + 500 from the logs, and nothing estimated.
    EXPECT_EQ(pet().tokens_total, 2500u);
    EXPECT_EQ(pet().estimated_tokens_total, 0u);
    EXPECT_EQ(pet().agent_stats.at("Codex").tokens, 2500u);
    // The tasks still count, under the names the clients gave.
    EXPECT_EQ(pet().agent_stats.at("Codex").tasks, 1u);
    EXPECT_EQ(pet().agent_stats.at("codex-mcp-client").tasks, 1u);
    EXPECT_EQ(pet().agent_tasks_seen, 2u);
    // Collects the text of each pbp-command that has one.
    std::vector<std::string> lines;
    for (auto& event : m_shell.events_named("pbp-command"))
        if (auto text = json::Sorted::parse(event.payload).value("text", ""); !text.empty())
            lines.push_back(text);
    // Only the first task, which reported its tokens, gets a line, and it shows the 2000 it
    // reported.
    EXPECT_THAT(lines, ElementsAre("这活花了 2.0k token～"));

    // An agent whose logs the scanner does not read is credited what it reports.
    EXPECT_THAT(
        call("Hermes", R"({"task_id":"t3","status":"done","tokens":700})"), HasSubstr("\"ok\""));
    // Hermes maps to no agent, so its 700 is credited as reported, bringing the total to 2500 +
    // 700 = 3200.
    EXPECT_EQ(pet().agent_stats.at("Hermes").tokens, 700u);
    EXPECT_EQ(pet().tokens_total, 3200u);
}

TEST(ClientLogs, an_mcp_client_is_counted_from_logs_only_when_it_is_an_agent_whose_logs_are_here)
{
    testing::TempHome home;
    struct Case {
        std::string_view client;
        std::optional<Agent> agent;
    };
    const Case cases[] = {
        { "Codex", Agent::Codex },
        { "codex-mcp-client", Agent::Codex },
        { "Claude Code", Agent::Claude },
        { "claude-code", Agent::Claude },
        { "Claude 桌面", std::nullopt },
        { "Hermes", std::nullopt },
        { "local", std::nullopt },
        { "未知客户端", std::nullopt },
        { "codex2", std::nullopt },
    };
    for (auto& row : cases) {
        SCOPED_TRACE(row.client);
        // Client names map to an agent only where they match one of the forms listed here. A near
        // miss such as codex2 maps to none.
        EXPECT_EQ(agent_of_client(row.client), row.agent);
        // With no log folders in the home, no client is counted from logs.
        EXPECT_FALSE(counts_client_from_logs(home.path(), row.client));
    }
    // With only the Codex sessions folder present, Codex clients are counted from logs and Claude
    // clients are not.
    fs::create_directories(codex_sessions_folder(home.path()));
    EXPECT_TRUE(counts_client_from_logs(home.path(), "Codex"));
    EXPECT_FALSE(counts_client_from_logs(home.path(), "Claude Code"));
    fs::create_directories(claude_projects_folder(home.path()));
    // With both folders present, exactly the clients that map to an agent are counted from logs.
    for (auto& row : cases)
        EXPECT_EQ(counts_client_from_logs(home.path(), row.client), row.agent.has_value())
            << row.client;
}

TEST_F(UsageCreditTest, the_loop_credits_what_each_pass_finds)
{
    auto log = m_home.path() / ".claude/projects/p/s.jsonl";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "";
    Runtime runtime(1, 1);
    AppHandle handle { &m_shell, &m_states, &runtime };
    // Spawns the loop with a warning level of 0, running a pass every 20 ms.
    runtime.spawn(usage_scan_loop(
        handle, m_home.data_folder(), m_home.path(), [] { return 0; },
        std::chrono::milliseconds(20)));
    // The first pass runs after the start has marked the empty log as read.
    while (!fs::exists(m_home.data_folder() / cursors_file_name))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(log, std::ios::app) << claude_line("msg_1", 40, 2);
    // Polls for up to about ten seconds for the loop's first credit.
    for (int i = 0; i < 1000 && m_shell.events_named("usage-changed").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.stop();
    // One usage-changed event crediting 40 + 2 = 42 to Claude, the line counted once however many
    // passes ran.
    EXPECT_EQ(m_shell.events_named("usage-changed").size(), 1u);
    EXPECT_EQ(pet().agent_stats.at("Claude").tokens, 42u);
}

}
}
