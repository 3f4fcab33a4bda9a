/*
 * Tests the MCP pet tools by running call_tool and dispatch_rpc directly as coroutines on the
 * fixture's runtime, so no HTTP server or socket is involved. Each case checks three things: the
 * returned RpcOutcome, the events the headless shell recorded, and the pet state read back under
 * its lock. PetToolsTest builds its own McpServerState in SetUp and records "Codex" through
 * approve, so calls run as that client unless another name is passed. Invalid arguments come back
 * as RpcError -32602, while refusals of valid calls are results carrying isError. Two plain tests
 * at the end cover extract_tokens and estimate_task_tokens on their own.
 */
#include "mcp_fixture.h"

#include "brain/brain_state.h"
#include "brain/state_files.h"
#include "common/disk_limit.h"
#include "common/unguarded.h"
#include "mcp/mcp_methods.h"
#include "mcp/pet_tools.h"
#include "support/clock.h"
#include "support/files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>

using qm::json::Sorted;
using qm::mcp::RpcError;
using qm::mcp::RpcOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class PetToolsTest : public qm::testing::McpTest {
protected:
    void SetUp() override
    {
        McpTest::SetUp();
        // start_server is never called here, so this state is built without binding a port; the
        // tools only need it for the app handle, the version and task_starts.
        server_state = std::make_shared<qm::mcp::McpServerState>(app, "", "0.6.3");
        // The lambda reads the atomic on each call, so a test may set token_warn after SetUp and
        // still have it take effect, as the usage test does with 1000.
        server_state->token_warn = [this] { return token_warn.load(); };
        // Calls default to client "Codex"; later tests expect last_agent and agent_stats to be
        // keyed by that name.
        approve("Codex");
    }

    // Wraps the tool name and arguments as the params of a tools/call request, so each test goes
    // through the same argument checks a real client would.
    RpcOutcome call(
        const std::string& tool, const std::string& arguments = "{}", std::string client = "Codex")
    {
        // The arguments string must be valid JSON; the parsed value is nested as given, so
        // non-object or wrongly typed fields reach the tool unchanged.
        Sorted params { { "name", tool }, { "arguments", Sorted::parse(arguments) } };
        auto task = qm::mcp::call_tool(params, std::move(client), *server_state);
        // get() blocks the test thread until the coroutine has finished on the runtime, so every
        // effect of the call is visible on the next line.
        return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future)
            .get();
    }

    // Takes a whole JSON-RPC request body, with id and method, and dispatches it as client
    // "Codex", as the endpoint would after reading a POST.
    RpcOutcome dispatch(const std::string& body)
    {
        auto parsed = Sorted::parse(body);
        auto task = qm::mcp::dispatch_rpc(parsed, "Codex", *server_state);
        return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future)
            .get();
    }

    // Folds both outcome kinds into one string, so a single comparison covers ok texts, tool-level
    // refusals (also results) and RpcError messages, which get an "error: " prefix.
    static std::string text_of(const RpcOutcome& outcome)
    {
        const auto* result = std::get_if<Sorted>(&outcome);
        if (!result)
            return "error: " + std::get<RpcError>(outcome).message;
        // Assumes a result whose first content item has a text field; a result without it would
        // throw here rather than compare unequal.
        return (*result)["content"][0]["text"].get<std::string>();
    }

    // The payloads of "pbp-command", parsed.
    std::vector<Sorted> pet_commands() const
    {
        // Holds only the pbp-command events, in recorded order, so commands[0] is the first one
        // the latest call sent once the test has cleared events.
        std::vector<Sorted> commands;
        for (const auto& event : shell.events_named("pbp-command"))
            commands.push_back(Sorted::parse(event.payload));
        return commands;
    }

    qm::petcore::Persisted pet() const
    {
        auto state = states.try_get<qm::petcore::AppState>();
        // Returns a copy taken under the state lock, so each call reads the pet as it is now and
        // earlier copies such as before stay fixed.
        return state->with_locked([](const qm::petcore::PetCore& core) { return core.pet; });
    }
};

}

TEST_F(PetToolsTest, tools_list_gives_the_eight_schemas_in_order)
{
    // write_compact on Sorted emits keys in alphabetical order, which is why description comes
    // before inputSchema and name in the expected strings.
    auto tools = std::get<Sorted>(dispatch(R"({"id":1,"method":"tools/list"})"))["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.push_back(tool["name"]);
    EXPECT_THAT(names,
        ElementsAre("pet_say", "pet_emote", "pet_act", "pet_notify", "pet_task_progress",
            "pet_usage", "pet_memory_store", "pet_state"));
    EXPECT_EQ(qm::json::write_compact(tools[0]),
        R"({"description":"让Quillmoss说一句话（气泡显示），可附带情绪。","inputSchema":{"properties":{"emotion":{"description":"情绪：idle|happy|sad|excited|thinking|sleepy|alert","type":"string"},"text":{"description":"要说的话，≤500 字","type":"string"}},"required":["text"],"type":"object"},"name":"pet_say"})");
    EXPECT_EQ(qm::json::write_compact(tools[3]["inputSchema"]),
        R"({"properties":{"body":{"type":"string"},"level":{"description":"info|success|warn|error，默认 info","type":"string"},"title":{"type":"string"}},"required":["title"],"type":"object"})");
    // tokens accepts a number or a string, matching extract_tokens, which parses numeric strings.
    EXPECT_EQ(qm::json::write_compact(tools[4]["inputSchema"]["properties"]["tokens"]),
        R"({"description":"本任务消耗的 token 数；done/failed 时应提供","type":["number","string"]})");
    EXPECT_EQ(
        qm::json::write_compact(tools[4]["inputSchema"]["required"]), R"(["task_id","status"])");
    EXPECT_EQ(qm::json::write_compact(tools[7]),
        R"({"description":"读取宠物当前状态（心情、能量、情绪、是否瞌睡）。","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"pet_state"})");
}

TEST_F(PetToolsTest, initialize_answers_the_requested_version_when_supported_else_the_newest)
{
    // With no params at all the answer is 2025-03-26.
    auto plain = std::get<Sorted>(dispatch(R"({"id":1,"method":"initialize"})"));
    EXPECT_EQ(plain["protocolVersion"], "2025-03-26");
    EXPECT_EQ(qm::json::write_compact(plain["serverInfo"]),
        R"({"name":"quillmoss","pbp_version":1,"version":"0.6.3"})");
    EXPECT_EQ(qm::json::write_compact(plain["capabilities"]), R"({"tools":{}})");
    EXPECT_THAT(plain["instructions"].get<std::string>(),
        HasSubstr("pet_task_progress(status=started, title=任务名)"));
    // Supported strings are echoed back. Unsupported strings, whether nonsense or a later date,
    // get the newest version, 2025-11-25. The non-string 7 is treated like a missing value and
    // gets 2025-03-26.
    const std::vector<std::pair<std::string, std::string>> versions = {
        { R"("2024-11-05")", "2024-11-05" },
        { R"("2025-06-18")", "2025-06-18" },
        { R"("2025-11-25")", "2025-11-25" },
        { R"("banana")", "2025-11-25" },
        { R"("2099-01-01")", "2025-11-25" },
        { "7", "2025-03-26" },
    };
    for (const auto& [asked, answered] : versions) {
        auto reply = std::get<Sorted>(dispatch(
            R"({"id":1,"method":"initialize","params":{"protocolVersion":)" + asked + "}}"));
        EXPECT_EQ(reply["protocolVersion"], answered) << asked;
    }
    // ping answers an empty object.
    EXPECT_EQ(std::get<Sorted>(dispatch(R"({"id":1,"method":"ping"})")), Sorted::object());
}

TEST_F(PetToolsTest, every_error_text)
{
    struct Case {
        std::string tool;
        std::string arguments;
        std::string message;
    };
    // A field of the wrong type counts as missing: text 5 and title null both give "缺少 …". A
    // task_id of 129 characters is one past the 128 limit, and an empty tool name is still
    // reported as unknown.
    const std::vector<Case> cases = {
        { "pet_say", "{}", "缺少 text" },
        { "pet_say", R"({"text":5})", "缺少 text" },
        { "pet_emote", "{}", "emotion 必须是 idle|happy|sad|excited|thinking|sleepy|alert" },
        { "pet_emote", R"({"emotion":"angry"})",
            "emotion 必须是 idle|happy|sad|excited|thinking|sleepy|alert" },
        { "pet_act", R"({"action":"dance"})",
            "action 必须是 wave|jump|celebrate|look_around|sleep|wake" },
        { "pet_act", R"({"action":"hug_leaf"})",
            "action 必须是 wave|jump|celebrate|look_around|sleep|wake" },
        { "pet_notify", R"({"title":null})", "缺少 title" },
        { "pet_task_progress", R"({"status":"done"})", "缺少 task_id" },
        { "pet_task_progress", R"({"task_id":"t"})", "status 必须是 started|progress|done|failed" },
        { "pet_task_progress", R"({"task_id":"t","status":"paused"})",
            "status 必须是 started|progress|done|failed" },
        { "pet_task_progress",
            R"({"task_id":")" + std::string(129, 't') + R"(","status":"started"})",
            "task_id 太长了（最多 128 个字符）" },
        { "pet_memory_store", R"({"content":["a"]})", "缺少 content" },
        { "pet_dance", "{}", "未知工具：pet_dance" },
        { "", "{}", "未知工具：" },
    };
    for (const auto& c : cases) {
        auto outcome = call(c.tool, c.arguments);
        ASSERT_TRUE(std::holds_alternative<RpcError>(outcome)) << c.tool << c.arguments;
        EXPECT_EQ(std::get<RpcError>(outcome), (RpcError { -32602, c.message }))
            << c.tool << c.arguments;
    }
    // No failed call sends a command or touches the pet, so the shell has recorded nothing.
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(PetToolsTest, pet_commands_carry_the_checked_and_clamped_values)
{
    struct Case {
        std::string tool;
        std::string arguments;
        std::string command;
    };
    const std::string long_text(600, 'x');
    // Over-long text is cut rather than refused: pet_say keeps 500 of 600 characters, and notify
    // keeps 100 of the title and 200 of the body. Unknown optional values are also dropped rather
    // than refused: pet_say's emotion "angry" becomes null, and notify's level "warning" becomes
    // info. Intensity is clamped to 0..1, so 3 gives 1.0 and -2.5 gives 0.0. The string "0.5"
    // yields 0.7, so a string is not read as a number there. Progress 1.7 gives 1.0 while "half"
    // gives null, and non-string title or body values become null.
    const std::vector<Case> cases = {
        { "pet_say", R"({"text":")" + long_text + R"(","emotion":"angry"})",
            R"({"emotion":null,"text":")" + std::string(500, 'x') + R"(","type":"say"})" },
        { "pet_say", R"({"text":"嗨","emotion":"happy"})",
            R"({"emotion":"happy","text":"嗨","type":"say"})" },
        { "pet_emote", R"({"emotion":"sad","intensity":3})",
            R"({"emotion":"sad","intensity":1.0,"type":"emote"})" },
        { "pet_emote", R"({"emotion":"sad","intensity":"0.5"})",
            R"({"emotion":"sad","intensity":0.7,"type":"emote"})" },
        { "pet_emote", R"({"emotion":"sad","intensity":-2.5})",
            R"({"emotion":"sad","intensity":0.0,"type":"emote"})" },
        { "pet_act", R"({"action":"look_around"})", R"({"action":"look_around","type":"act"})" },
        { "pet_notify",
            R"({"title":")" + long_text + R"(","body":")" + long_text + R"(","level":"warning"})",
            R"({"body":")" + std::string(200, 'x') + R"(","level":"info","title":")"
                + std::string(100, 'x') + R"(","type":"notify"})" },
        { "pet_notify", R"({"title":"好了","body":3,"level":"success"})",
            R"({"body":null,"level":"success","title":"好了","type":"notify"})" },
        { "pet_task_progress", R"({"task_id":"t1","status":"progress","progress":1.7,"title":7})",
            R"({"detail":null,"progress":1.0,"status":"progress","task_id":"t1","title":null,"type":"task_progress"})" },
        { "pet_task_progress",
            R"({"task_id":"t1","status":"progress","progress":"half","detail":"步骤二"})",
            R"({"detail":"步骤二","progress":null,"status":"progress","task_id":"t1","title":null,"type":"task_progress"})" },
    };
    for (const auto& c : cases) {
        // Cleared per case so commands[0] belongs to the current call.
        shell.clear_events();
        EXPECT_EQ(text_of(call(c.tool, c.arguments)), "ok") << c.tool;
        auto commands = pet_commands();
        ASSERT_FALSE(commands.empty()) << c.tool;
        EXPECT_EQ(qm::json::write_compact(commands[0]), c.command) << c.tool << c.arguments;
    }
}

TEST_F(PetToolsTest, a_notification_counts_as_an_agent_interaction)
{
    auto before = pet();
    EXPECT_EQ(text_of(call("pet_notify", R"({"title":"构建完成"})")), "ok");
    // A notification sends its command first and then a pet-state event for the changed pet.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "pbp-command", "pet-state" }));
    EXPECT_EQ(pet().last_agent, "Codex");
    EXPECT_GT(pet().exp, before.exp);
}

TEST_F(PetToolsTest, a_task_done_130_seconds_after_its_start_is_credited_an_estimate_of_4600)
{
    // A fake clock makes the task's duration exact: 130 s falls in the third started minute, so
    // the estimate is 2200 + 2 × 1200 = 4600.
    qm::clock::ScopedFakeClock clock(1'750'000'000);
    EXPECT_EQ(text_of(call(
                  "pet_task_progress", R"({"task_id":"build","status":"started","title":"编译"})")),
        "ok");
    clock.advance(130);
    shell.clear_events();
    EXPECT_EQ(text_of(call("pet_task_progress", R"({"task_id":"build","status":"done"})")), "ok");

    // done sends the task_progress command and two pet-state events, then a local say announcing
    // the estimate.
    EXPECT_EQ(event_names(),
        (std::vector<std::string> { "pbp-command", "pet-state", "pet-state", "pbp-command" }));
    auto commands = pet_commands();
    EXPECT_EQ(commands[0]["type"], "task_progress");
    EXPECT_EQ(qm::json::write_compact(commands[1]),
        R"({"emotion":"idle","local":true,"text":"这活没拿到精确用量，先记作约 4.6k token～","type":"say"})");
    EXPECT_EQ(pet().tokens_today, 4600u);
    // Without reported tokens, the estimate is counted both in tokens_today and separately in
    // estimated_tokens_today.
    EXPECT_EQ(pet().estimated_tokens_today, 4600u);
    EXPECT_EQ(pet().agent_stats.at("Codex").tasks, 1u);
    // task_starts is shared with the tool code, so it is read under its mutex; finishing the task
    // removed its start entry.
    std::lock_guard lock(server_state->task_starts_mutex);
    EXPECT_TRUE(server_state->task_starts.empty());
}

TEST_F(PetToolsTest, reported_tokens_are_credited_exactly_and_announced_only_at_the_end)
{
    EXPECT_EQ(
        text_of(call("pet_task_progress", R"({"task_id":"a","status":"progress","tokens":5000})")),
        "ok");
    // Tokens reported during progress are credited at once, but the only command sent is the
    // task_progress itself, with no say.
    EXPECT_EQ(pet_commands().size(), 1u);
    EXPECT_EQ(pet().tokens_today, 5000u);

    shell.clear_events();
    call("pet_task_progress",
        R"({"task_id":"a","status":"done","usage":{"input_tokens":1200,"output_tokens":300}})");
    // usage input 1200 plus output 300 is credited as 1500, giving 5000 + 1500 = 6500. Exact usage
    // leaves estimated_tokens_today at 0.
    EXPECT_EQ(pet_commands().back()["text"], "这活花了 1.5k token～");
    EXPECT_EQ(pet().tokens_today, 6500u);
    EXPECT_EQ(pet().estimated_tokens_today, 0u);

    // Failed without a recorded start: a minute is assumed.
    shell.clear_events();
    call("pet_task_progress", R"({"task_id":"b","status":"failed"})");
    // With no start on record, one minute is assumed and 2200 is credited, taking the total from
    // 6500 to 8700.
    EXPECT_EQ(pet_commands().back()["text"], "这活没拿到精确用量，先记作约 2.2k token～");
    EXPECT_EQ(pet().tokens_today, 8700u);
}

TEST_F(PetToolsTest, usage_reports_credit_tokens_and_warn_once_past_the_threshold)
{
    // Any total past 1000 should trigger the warning.
    token_warn = 1000;
    // Nothing to credit: said so, as a tool error.
    for (auto arguments : { R"({"tokens":"lots"})", R"({})", R"({"tokens":-5})" }) {
        auto outcome = call("pet_usage", arguments);
        EXPECT_EQ(text_of(outcome), "没记上：tokens 要是一个不小于 0 的数") << arguments;
        EXPECT_EQ(std::get<Sorted>(outcome)["isError"], true) << arguments;
    }
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(pet().tokens_today, 0u);

    EXPECT_EQ(text_of(call("pet_usage", R"({"tokens":1500})")), "ok");
    // The first report that crosses 1000 updates the pet and then sends an alert say.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "pet-state", "pbp-command" }));
    EXPECT_EQ(qm::json::write_compact(pet_commands()[0]),
        R"({"emotion":"alert","local":true,"text":"今天已经用掉 1.5k token 咯，注意悠着点儿～","type":"say"})");
    shell.clear_events();
    call("pet_usage", R"({"total_tokens":10})");
    // Once warned, the next report only updates the pet, bringing the total to 1510, so the
    // warning is given once.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "pet-state" }));
    EXPECT_EQ(pet().tokens_today, 1510u);
}

TEST_F(PetToolsTest, a_report_past_the_log_scanner_limit_is_refused_and_changes_nothing)
{
    const std::string refused
        = "没记上：一次上报的 tokens 最多 4294967296，这么大的数不会是真实用量";
    struct Case {
        const char* tool;
        const char* arguments;
    };
    // Every case exceeds 4294967296 (2^32): as a float, as a numeric string, as an integer past 64
    // bits, as the 64-bit maximum under total_tokens, and as a usage sum one past the limit. Both
    // tools refuse all of them the same way.
    const std::vector<Case> cases = {
        { "pet_usage", R"({"tokens":1e30})" },
        { "pet_usage", R"({"tokens":"1e30"})" },
        // 2^70, past every integer type.
        { "pet_usage", R"({"tokens":1180591620717411303424})" },
        { "pet_usage", R"({"tokens":4294967297})" },
        { "pet_usage", R"({"total_tokens":18446744073709551615})" },
        { "pet_usage", R"({"usage":{"input_tokens":4294967296,"output_tokens":1}})" },
        { "pet_task_progress", R"({"task_id":"a","status":"done","tokens":1e30})" },
        { "pet_task_progress",
            R"({"task_id":"a","status":"progress","tokens":"1180591620717411303424"})" },
    };
    auto before = pet();
    for (const auto& c : cases) {
        // Client "Zed" is used so the absence of an agent_stats entry proves a refused call
        // records no interaction at all.
        auto outcome = call(c.tool, c.arguments, "Zed");
        EXPECT_EQ(text_of(outcome), refused) << c.tool << " " << c.arguments;
        EXPECT_EQ(std::get<Sorted>(outcome)["isError"], true) << c.tool << " " << c.arguments;
    }
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(pet().tokens_today, 0u);
    EXPECT_EQ(pet().tokens_total, 0u);
    EXPECT_EQ(pet().exp, before.exp);
    EXPECT_FALSE(pet().agent_stats.contains("Zed"));

    // The limit itself still counts.
    EXPECT_EQ(text_of(call("pet_usage", R"({"tokens":4294967296})", "Zed")), "ok");
    EXPECT_EQ(pet().tokens_total, 4294967296u);
}

TEST_F(PetToolsTest, while_the_pet_cannot_be_saved_the_tools_say_so_and_the_program_prints_one_line)
{
    auto is_error = [](const RpcOutcome& outcome) {
        const auto* result = std::get_if<Sorted>(&outcome);
        return result && (*result)["isError"].get<bool>();
    };
    {
        // Larger than the limit below, which leaves room for what the test captures itself.
        auto state = states.try_get<qm::petcore::AppState>();
        // An 8192-character personality makes the saved pet larger than the 4096 that full is
        // given below.
        state->with_locked(
            [](qm::petcore::PetCore& core) { core.pet.personality = std::string(8192, 'x'); });
    }
    ::testing::internal::CaptureStderr();
    {
        qm::testing::DiskLimit full(4096);
        // A hundred failed saves in a row must each be reported to the caller while printing only
        // the single stderr line checked after the scope.
        for (int i = 0; i < 100; ++i) {
            auto answer = call("pet_usage", R"({"tokens":10})");
            ASSERT_TRUE(is_error(answer)) << text_of(answer);
            ASSERT_THAT(text_of(answer), HasSubstr("没能保存"));
        }
        EXPECT_TRUE(is_error(call("pet_notify", R"({"title":"构建完成"})")));
        EXPECT_TRUE(
            is_error(call("pet_task_progress", R"({"task_id":"a","status":"done","tokens":5})")));
        // Tools that change nothing answer as always; bad arguments are still refused as such.
        EXPECT_EQ(text_of(call("pet_say", R"({"text":"hi"})")), "ok");
        EXPECT_EQ(text_of(call("pet_notify", "{}")), "error: 缺少 title");
    }
    auto printed = ::testing::internal::GetCapturedStderr();
    // Exactly one newline means one printed message for the whole run of failures, not one per
    // failed save.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_THAT(printed, HasSubstr("[pet] cannot save the pet"));

    // Space again: the next save writes everything kept in memory.
    EXPECT_EQ(text_of(call("pet_usage", R"({"tokens":10})")), "ok");
    auto text = qm::files::read_if_exists(home.data_folder() / "petstate.json").value();
    auto saved = qm::petcore::parse_pet(text.value_or(""));
    ASSERT_FALSE(saved.is_error());
    // The failed saves still counted in memory: 100 reports of 10, the 5 from the done task and
    // the final 10 give 1015. The refused notify adds no tokens.
    EXPECT_EQ(saved.value().tokens_total, 100u * 10 + 5 + 10);
}

TEST_F(PetToolsTest, task_starts_keep_a_bounded_number_of_unfinished_tasks)
{
    qm::clock::ScopedFakeClock clock(1'750'000'000);
    // One more start than the limit, each a second apart, so the oldest start is the one dropped.
    // Keys join the client and the task id; the literal "t1024" is the last loop index only while
    // max_task_starts is 1024.
    for (std::size_t i = 0; i <= qm::mcp::max_task_starts; ++i) {
        call("pet_task_progress",
            R"({"task_id":"t)" + std::to_string(i) + R"(","status":"started"})");
        clock.advance(1);
    }
    std::lock_guard lock(server_state->task_starts_mutex);
    EXPECT_EQ(server_state->task_starts.size(), qm::mcp::max_task_starts);
    EXPECT_FALSE(server_state->task_starts.contains("Codex:t0"));
    EXPECT_TRUE(server_state->task_starts.contains("Codex:t1024"));
}

TEST_F(PetToolsTest, pet_state_answers_the_sorted_widened_view)
{
    // The tool text is already sorted compact JSON, so parsing and rewriting it gives back the
    // same string.
    auto text = text_of(call("pet_state"));
    auto view = Sorted::parse(text);
    EXPECT_EQ(qm::json::write_compact(view), text);
    EXPECT_TRUE(view.contains("daily_quest"));
    // Mood is held as a float, so 0.8f is widened and shows as 0.800000011920929 in the text.
    EXPECT_EQ(view["mood"].get<double>(), static_cast<double>(0.8f));
    EXPECT_THAT(text, HasSubstr("\"mood\":0.800000011920929"));
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(PetToolsTest, a_memory_is_stored_through_the_brain)
{
    // Before the brain is there, nothing can be stored, and the answer says so.
    auto early = call("pet_memory_store", R"({"content":"主人喜欢猫"})");
    EXPECT_EQ(text_of(early), "没记住：宠物的记忆还没准备好");
    EXPECT_EQ(std::get<Sorted>(early)["isError"], true);

    // Managing a brain state is what lets the same call succeed from here on.
    states.manage(qm::brain::load_brain_state(home.data_folder(), home.path(), nullptr));
    struct Case {
        std::string content;
        std::string text;
        bool is_error;
    };
    // Content is trimmed before it is stored, and a repeat of the trimmed content is answered as
    // already known. 500 characters is accepted while 501 is refused, and whitespace alone counts
    // as empty.
    const std::vector<Case> cases = {
        { "  主人喜欢猫  ", "已记住", false },
        { "主人喜欢猫", "早就记着啦", false },
        { std::string(501, 'x'), "没记住：一条最多 500 个字", true },
        { " \t ", "没记住：内容是空的", true },
        { std::string(500, 'y'), "已记住", false },
    };
    for (const auto& c : cases) {
        auto outcome = call("pet_memory_store", Sorted { { "content", c.content } }.dump());
        EXPECT_EQ(text_of(outcome), c.text) << c.content;
        EXPECT_EQ(std::get<Sorted>(outcome)["isError"], c.is_error) << c.content;
    }
    auto brain = states.try_get<qm::brain::BrainState>();
    // The brain mutex is held before unguarded reads its memories.
    auto guard = brain->mutex.lock_blocking();
    ASSERT_EQ(qm::testing::unguarded(brain->memories).size(), 2u);
    EXPECT_EQ(qm::testing::unguarded(brain->memories)[0].content, "主人喜欢猫");
    // Only the two accepted distinct entries were stored, the first trimmed and given category
    // "preference".
    EXPECT_EQ(qm::testing::unguarded(brain->memories)[0].category, "preference");
}

TEST_F(PetToolsTest, a_memory_that_cannot_be_saved_is_reported_and_saved_with_the_next)
{
    states.manage(qm::brain::load_brain_state(home.data_folder(), home.path(), nullptr));
    // A folder where memories.json should be: the file cannot be written.
    auto memories_file = home.data_folder() / qm::brain::memories_file_name;
    // A directory at the memories path makes every write of the file fail until it is removed.
    std::filesystem::create_directories(memories_file / "in-the-way");

    auto failed = call("pet_memory_store", R"({"content":"主人喜欢猫"})");
    EXPECT_THAT(text_of(failed), HasSubstr("记忆没能保存"));
    EXPECT_EQ(std::get<Sorted>(failed)["isError"], true);
    // Known but still not on disk: the same answer, not "already known".
    EXPECT_THAT(text_of(call("pet_memory_store", R"({"content":"主人喜欢猫"})")),
        HasSubstr("记忆没能保存"));

    // With the path free again, the next successful store writes the memory that failed earlier as
    // well as the new one.
    std::filesystem::remove_all(memories_file);
    auto stored = call("pet_memory_store", R"({"content":"每天早起"})");
    EXPECT_EQ(text_of(stored), "已记住");
    auto saved = qm::files::read_if_exists(memories_file).value().value_or("");
    EXPECT_THAT(saved, HasSubstr("主人喜欢猫"));
    EXPECT_THAT(saved, HasSubstr("每天早起"));
}

TEST(PetTools, token_counts_are_found_rounded_and_clamped)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* arguments;
        std::optional<std::uint64_t> tokens;
    };
    // Rules for extract_tokens: numbers round to nearest, so 2.5 gives 3 and 0.3 gives 0. Strings
    // are parsed, exponents included. Values past 64 bits saturate to the maximum, but "1e400",
    // beyond a double, gives nothing. Unusable fields fall through in turn to total_tokens, then
    // usage.total_tokens, then the usage input plus output sum, which also saturates. A usage sum
    // that is zero or has no numeric parts gives nothing, as does a non-object usage.
    const std::vector<Case> cases = {
        { R"({"tokens":5})", 5 },
        { R"({"tokens":0})", 0 },
        { R"({"tokens":2.5})", 3 },
        { R"({"tokens":0.3})", 0 },
        { R"({"tokens":"1500"})", 1500 },
        { R"({"tokens":"+2.5e3"})", 2500 },
        { R"({"tokens":1e30})", max },
        { R"({"tokens":"1e400"})", std::nullopt },
        { R"({"tokens":18446744073709551615})", max },
        { R"({"tokens":-3,"total_tokens":7})", 7 },
        { R"({"tokens":"abc","usage":{"total_tokens":9}})", 9 },
        { R"({"usage":{"input_tokens":1200,"output_tokens":300}})", 1500 },
        { R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":5}})", max },
        { R"({"usage":{"input_tokens":"x","output_tokens":5}})", 5 },
        { R"({"usage":{"input_tokens":0,"output_tokens":0}})", std::nullopt },
        { R"({"usage":{"input_tokens":-1,"output_tokens":true}})", std::nullopt },
        { R"({"usage":12})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::mcp::extract_tokens(Sorted::parse(c.arguments)), c.tokens) << c.arguments;
}

TEST(PetTools, the_task_estimate_grows_per_started_minute_up_to_the_cap)
{
    // The expected values fit 2200 for the first started minute plus 1200 per further started
    // minute, capped at 100000: 82 minutes give 2200 + 81 × 1200 = 99400, and one second more
    // starts an 83rd minute and hits the cap.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        { 1, 2200 },
        { 60, 2200 },
        { 61, 3400 },
        { 130, 4600 },
        { 82 * 60, 99400 },
        { 82 * 60 + 1, 100000 },
        { std::numeric_limits<std::uint64_t>::max(), 100000 },
    };
    for (auto [seconds, tokens] : cases)
        EXPECT_EQ(qm::mcp::estimate_task_tokens(seconds), tokens) << seconds;
}
