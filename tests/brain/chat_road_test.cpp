/*
 * Exercises generate_pet_reply, which picks a brain for each message: agent programs found on
 * disk, an HTTP chat endpoint, or fixed offline rules as the last resort. The tests install shell
 * scripts under the temporary home and run stub HTTP servers that stream server-sent events. They
 * check which brains were asked, the retry windows a failure writes into the state, what goes to
 * standard error, and what lands in history and brain.json. ChatMessageTest runs the full chat
 * command on a runtime to check events, waking, and that messages queue for the brain without
 * blocking other runtime work.
 */
#include "brain/brain_config.h"
#include "brain/brain_options.h"
#include "brain/brain_state.h"
#include "brain/brain_task_fixture.h"
#include "brain/chat_memory.h"
#include "brain/chat_road.h"
#include "brain/memory_commands.h"
#include "common/stub_http_server.h"
#include "common/temp_home.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/memory_credentials.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace qm::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

std::string read_text(const fs::path& path)
{
    auto text = files::read_if_exists(path);
    return text.is_error() || !text.value() ? std::string() : *text.value();
}

// Wraps content as one streaming event whose choices[0].delta.content holds the text, then adds
// the [DONE] line that ends the stream.
std::string sse_answer(std::string_view content)
{
    return "data: "
        + json::write_compact(
            json::Sorted { { "choices", { { { "delta", { { "content", content } } } } } } })
        + "\n\ndata: [DONE]\n\n";
}

// An endpoint that answers every request with one streamed text.
StubHttpServer answering_endpoint(std::string content)
{
    // content is captured by value, so every request gets the same answer for as long as the
    // server lives.
    return StubHttpServer([content](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse_answer(content));
        connection.end_chunks();
    });
}

int closed_port()
{
    // The server is destroyed on return, so no listener stays behind its port. Used as a base URL,
    // it gives a failing endpoint.
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    return gone.port();
}

// A temporary HOME whose only agent programs are the stand-ins a test installs, a search path
// with nothing on it, and an endpoint that does not exist.
class ChatRoadTest : public ::testing::Test {
protected:
    ChatRoadTest()
    {
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "";
        // PATH points at an empty folder, so nothing on the machine is found through it. Agents
        // are installed under the home's .local/bin instead.
        fs::create_directories(home.path() / "empty-path");
        ::setenv("PATH", (home.path() / "empty-path").c_str(), 1);
        state = load_brain_state(home.data_folder(), home.path(), credentials);
        // Every test starts with an endpoint that cannot be reached, unless it sets its own URL.
        state->config.base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
        state->config.ollama_native = false;
        options.places
            = agent_brain::DetectionPlaces { home.path(), { home.path() / "shared-bin" }, 2s };
        // chat_deadline bounds one whole message, shared by every brain tried for it.
        options.chat_deadline = 10s;
        options.endpoint_limit = 5s;
    }
    ~ChatRoadTest() override { ::setenv("PATH", m_saved_path.c_str(), 1); }

    // A stand-in agent program that notes each run in runs-<name> and then runs `body`.
    void install(const std::string& program, const std::string& body)
    {
        auto path = home.path() / ".local/bin" / program;
        fs::create_directories(path.parent_path());
        // Each run appends one line to runs-<program> before the body runs. runs() therefore
        // counts starts, even for programs that hang or fail.
        auto script = "#!/bin/sh\necho run >> " + (home.path() / ("runs-" + program)).string()
            + "\n" + body + "\n";
        ASSERT_FALSE(files::write_atomically(path, script).is_error());
        fs::permissions(path, fs::perms::owner_all);
    }
    int runs(const std::string& program) const
    {
        auto log = read_text(home.path() / ("runs-" + program));
        return int(std::count(log.begin(), log.end(), '\n'));
    }

    // Each call is one message and appends its exchange to state->history.
    BrainReply reply(std::string_view text)
    {
        ChatInput input { text, "团子", 0.8f, 0.6f, false };
        return generate_pet_reply(*state, input, {}, options);
    }

    testing::TempHome home;
    std::shared_ptr<platform::headless::MemoryCredentialStore> credentials
        = std::make_shared<platform::headless::MemoryCredentialStore>();
    std::shared_ptr<BrainState> state;
    ChatRoadOptions options;

private:
    std::string m_saved_path;
};

TEST_F(ChatRoadTest, failed_brains_are_skipped_for_their_windows)
{
    // The clock is fixed at 1000 seconds so retry times can be checked exactly.
    clock::ScopedFakeClock fake_clock(1000);
    ::testing::internal::CaptureStderr();
    auto first = reply("你好");
    auto log = ::testing::internal::GetCapturedStderr();
    // With no agent and a closed endpoint, the offline rules answer. An agent failure closes
    // agents for 30 seconds (1000 -> 1030). An endpoint failure closes the endpoint for 120
    // seconds (1000 -> 1120).
    EXPECT_EQ(first.say, "你好呀！我一直在桌面陪着你呢～");
    EXPECT_EQ(state->agent_retry_at, 1030u);
    EXPECT_EQ(state->endpoint_retry_at, 1120u);
    EXPECT_TRUE(log.starts_with("Endpoint brain unavailable: 连不上大脑端点（")) << log;
    EXPECT_TRUE(log.ends_with("\n"));
    // The offline answer still counts as an exchange: history holds the user's turn and the reply.
    EXPECT_EQ(state->history.size(), 2u);

    // Now an agent program that fails and an endpoint that works both turn up.
    install("codex", "echo 'error: not logged in' >&2; exit 1");
    auto endpoint = answering_endpoint("端点来了");
    state->config.base_url = endpoint.url() + "/v1";

    // At 1029, one second before the agent window opens, nothing is asked and the offline rules
    // answer.
    fake_clock.set(1029);
    EXPECT_EQ(reply("嗯").emotion, "idle");
    EXPECT_EQ(runs("codex"), 0);
    EXPECT_TRUE(endpoint.requests().empty());

    // At 1030 the agent window is open but the endpoint's is not. Codex runs once, fails, and
    // moves agent_retry_at to 1060.
    fake_clock.set(1030);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("嗯").emotion, "idle");
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Agent brain Codex unavailable: Codex 返回失败：error: not logged in\n");
    EXPECT_EQ(runs("codex"), 1);
    EXPECT_EQ(state->agent_retry_at, 1060u);
    EXPECT_TRUE(endpoint.requests().empty());

    // At 1120 Codex is tried again (its second run) and fails, then the endpoint answers. A
    // success leaves endpoint_retry_at where it was.
    fake_clock.set(1120);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("嗯").say, "端点来了");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs("codex"), 2);
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(state->endpoint_retry_at, 1120u);
}

TEST_F(ChatRoadTest, the_offline_provider_starts_nothing_and_sends_nothing)
{
    install("codex", "echo 在的");
    auto endpoint = answering_endpoint("端点");
    state->config.base_url = endpoint.url();
    // With the offline provider only the fixed rules answer: the installed program never runs and
    // the endpoint gets no request.
    state->config.provider = "offline";
    EXPECT_EQ(reply("晚安").emotion, "sleepy");
    EXPECT_EQ(runs("codex"), 0);
    EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(ChatRoadTest, an_endpoint_provider_skips_the_agents_and_its_failure_lasts_two_minutes)
{
    clock::ScopedFakeClock fake_clock(5000);
    install("codex", "echo 在的");
    StubHttpServer refusing([](const StubRequest&, StubConnection& connection) {
        connection.send(
            testing::whole_response("HTTP/1.1 503 Service Unavailable", "text/plain", "loading"));
    });
    state->config.base_url = refusing.url() + "/v1";
    // The local provider goes straight to the endpoint, and agents are never tried.
    state->config.provider = "local";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("嗯").emotion, "idle");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Endpoint brain unavailable: 端点返回 503 Service Unavailable：null\n");
    // 5119 is one second short of the 120-second window, so the endpoint is not asked again.
    fake_clock.set(5119);
    EXPECT_EQ(reply("嗯").emotion, "idle");
    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(runs("codex"), 0);
}

TEST_F(ChatRoadTest, the_preferred_agent_runs_first_and_is_not_saved_again)
{
    install("codex", "echo 我是 Codex");
    install("hermes", "echo 我是 Hermes");
    state->config.provider = "agent";
    // An explicit agent provider with a preferred agent runs that one first. It answers, so Codex
    // is never started.
    state->config.preferred_agent = "hermes";
    auto saved = read_text(home.data_folder() / "brain.json");
    EXPECT_EQ(reply("你是谁").say, "我是 Hermes");
    EXPECT_EQ(runs("codex"), 0);
    EXPECT_EQ(runs("hermes"), 1);
    // The choice was already the configured one, so brain.json stays byte for byte the same.
    EXPECT_EQ(read_text(home.data_folder() / "brain.json"), saved);
}

TEST_F(ChatRoadTest, the_first_agent_with_something_to_say_becomes_the_brain)
{
    // Codex only thinks aloud: nothing to say, no complaint on standard error.
    install("codex", "echo '<think>嗯</think>'");
    install("claude", "printf '在呢～\\n{\"emotion\":\"happy\",\"actions\":[\"wave\"]}\\n'");
    // Opens the agent window explicitly before the first message.
    state->agent_retry_at = 0;
    ::testing::internal::CaptureStderr();
    // Codex answers with only a think block, which leaves nothing to say, so it is passed over
    // without a log line. Claude Code's answer is then parsed into say and emotion.
    auto answer = reply("在吗");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(answer.say, "在呢～");
    EXPECT_EQ(answer.emotion, "happy");
    // In auto mode the first agent that answers becomes the saved choice. It is saved under the id
    // claude-code, not the program name, and onboarding is marked done.
    EXPECT_EQ(state->config.provider, "agent");
    EXPECT_EQ(state->config.preferred_agent, "claude-code");
    EXPECT_TRUE(state->config.onboarding_done);
    auto saved = parse_brain_config(read_text(home.data_folder() / "brain.json"));
    ASSERT_FALSE(saved.is_error());
    EXPECT_EQ(saved.value().provider, "agent");
    EXPECT_EQ(saved.value().preferred_agent, "claude-code");
    ASSERT_EQ(state->history.size(), 2u);
    // History entries are JSON objects with sorted keys, so their compact form is stable to
    // compare.
    EXPECT_EQ(json::write_compact(state->history[0]), R"({"content":"在吗","role":"user"})");
}

TEST_F(ChatRoadTest, codex_answering_in_auto_mode_becomes_the_chosen_brain)
{
    // The program drains its standard input before it answers.
    install("codex", "/bin/cat > /dev/null; echo 好呀");
    state->agent_retry_at = 0;
    // Even an empty message reaches the agent and gets an answer, and the success sets no retry
    // window.
    EXPECT_EQ(reply("").say, "好呀");
    EXPECT_EQ(state->config.provider, "agent");
    EXPECT_EQ(state->config.preferred_agent, "codex");
    EXPECT_EQ(state->agent_retry_at, 0u);
}

TEST_F(ChatRoadTest, hanging_programs_share_one_deadline_and_leave_the_endpoint_no_time)
{
    install("codex", "exec /bin/sleep 1000");
    install("claude", "exec /bin/sleep 1000");
    auto endpoint = answering_endpoint("端点来了");
    state->config.base_url = endpoint.url() + "/v1";
    // One second is the time allowed for the whole message.
    options.chat_deadline = 1s;
    ::testing::internal::CaptureStderr();
    // Codex hangs through the whole deadline. Claude Code is then turned away without starting
    // because no time remains. The endpoint is never asked, so the offline rules answer.
    auto answer = reply("你好");
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.say, "你好呀！我一直在桌面陪着你呢～") << "the offline rules answer";
    EXPECT_EQ(runs("codex"), 1);
    EXPECT_EQ(runs("claude"), 0) << "Codex used the whole message's time";
    EXPECT_EQ(log,
        "Agent brain Codex unavailable: Codex 45 秒没有回应\n"
        "Agent brain Claude Code unavailable: 这条消息的时间已经用完\n");
    EXPECT_TRUE(endpoint.requests().empty());
    EXPECT_EQ(state->endpoint_retry_at, 0u) << "not asked, so not counted as failed";
    EXPECT_GT(state->agent_retry_at, 0u);
}

TEST_F(ChatRoadTest, the_endpoints_last_failure_is_kept_for_the_room_until_a_chat_succeeds)
{
    clock::ScopedFakeClock fake_clock(9000);
    // Switches the server from refusing to answering between messages.
    bool refuse = true;
    StubHttpServer endpoint([&](const StubRequest&, StubConnection& connection) {
        if (refuse) {
            // A server that quotes the key it refused.
            connection.send(testing::whole_response("HTTP/1.1 401 Unauthorized", "application/json",
                R"({"error":{"message":"Incorrect API key provided: sk-wrong-key"}})"));
            return;
        }
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse_answer("好了"));
        connection.end_chunks();
    });
    state->config.base_url = endpoint.url() + "/v1";
    state->config.provider = "endpoint";
    state->config.api_key = "sk-wrong-key";
    // Before any chat the status reports no endpoint failure.
    EXPECT_EQ(brain_status_json(*state), R"({"endpoint_failure":null})");

    ::testing::internal::CaptureStderr();
    reply("嗯");
    auto log = ::testing::internal::GetCapturedStderr();
    // The key the server quotes back is masked as *** in both the log and the status text.
    EXPECT_EQ(log.find("sk-wrong-key"), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect API key provided: ***"), std::string::npos) << log;
    EXPECT_EQ(brain_status_json(*state),
        R"({"endpoint_failure":"401 Unauthorized：密钥不对或没有权限（Incorrect API key provided: ***）"})");

    // Another endpoint now: the old one's failure is not its own.
    auto chosen = state->config.base_url;
    // A stored failure belongs to the endpoint URL it came from; under another URL the status
    // reads null.
    state->config.base_url = "http://127.0.0.1:1/v1";
    EXPECT_EQ(brain_status_json(*state), R"({"endpoint_failure":null})");
    state->config.base_url = chosen;

    refuse = false;
    // 9120 is where the 120-second window from 9000 ends. The successful chat then clears the
    // stored failure.
    fake_clock.set(9120);
    EXPECT_EQ(reply("嗯").say, "好了");
    EXPECT_EQ(brain_status_json(*state), R"({"endpoint_failure":null})");
}

TEST_F(ChatRoadTest, a_web_page_in_place_of_a_reply_is_a_failed_endpoint)
{
    clock::ScopedFakeClock fake_clock(7000);
    StubHttpServer page([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::whole_response(
            "HTTP/1.1 200 OK", "text/html", "<!doctype html><title>Router login</title>"));
    });
    state->config.base_url = page.url() + "/v1";
    state->config.provider = "endpoint";
    ::testing::internal::CaptureStderr();
    // A 200 response with an HTML body is not a chat reply. It is logged, the endpoint closes for
    // 120 seconds (7000 -> 7120), and the offline rules answer.
    auto answer = reply("你好");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Endpoint brain unavailable: 端点的回答不是聊天回复（text/html）\n");
    EXPECT_EQ(answer.say, "你好呀！我一直在桌面陪着你呢～") << "the offline rules answer";
    EXPECT_EQ(state->endpoint_retry_at, 7120u);
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(state->history[1]["content"], "你好呀！我一直在桌面陪着你呢～") << "no empty turn";
}

TEST_F(ChatRoadTest, a_huge_reply_is_cut_so_history_and_the_next_request_stay_small)
{
    // 10.5 MB of one endless sentence.
    std::string words;
    // 1000 three-byte characters make 3000 bytes per event, and 3500 events are about 10.5 MB.
    for (int i = 0; i < 1000; ++i)
        words += "话";
    StubHttpServer endless([&](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        for (int i = 0; i < 3500; ++i) {
            // When send_chunk reports failure, the handler stops sending.
            if (!connection.send_chunk("data: "
                    + json::write_compact(json::Sorted {
                        { "choices", { { { "delta", { { "content", words } } } } } } })
                    + "\n\n"))
                return;
        }
        connection.send_chunk("data: [DONE]\n\n");
        connection.end_chunks();
    });
    state->config.base_url = endless.url() + "/v1";
    state->config.provider = "endpoint";
    auto first = reply("讲个很长的故事");
    ASSERT_TRUE(first.say);
    EXPECT_TRUE(first.say->ends_with(reply_cut_note));
    // The reply holds exactly reply_say_limit characters plus the note's characters.
    EXPECT_EQ(text::count_chars(*first.say), reply_say_limit + text::count_chars(reply_cut_note));
    // history.json stays under 4 KB because the cut reply is stored, not the stream.
    EXPECT_LT(fs::file_size(home.data_folder() / "history.json"), 4096u);

    reply("然后呢");
    auto requests = endless.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_LT(requests[1].body.size(), 8192u) << "the cut reply is what goes out again";

    // An agent program that floods is read as far and cut the same way.
    install("codex", "exec /usr/bin/yes 好好好好好好好好好好");
    state->config.provider = "auto";
    state->agent_retry_at = 0;
    auto flooded = reply("你好");
    ASSERT_TRUE(flooded.say);
    // The output is cut at the same limit as the endpoint's, and history stays under 8 KB after
    // three exchanges.
    EXPECT_TRUE(flooded.say->starts_with("好好好好好好好好好好\n"));
    EXPECT_TRUE(flooded.say->ends_with(reply_cut_note));
    EXPECT_LT(fs::file_size(home.data_folder() / "history.json"), 8192u);
}

TEST_F(ChatRoadTest, after_a_restart_on_the_local_brain_the_stored_key_goes_only_to_the_endpoint)
{
    auto local = answering_endpoint("本地在");
    auto endpoint = answering_endpoint("端点在");
    // The key lives only in the credential store; the config written below holds none.
    ASSERT_FALSE(credentials->store(api_key_account, "sk-user").is_error());
    // What choosing the local brain saved: the key stays in the credential store.
    BrainConfig chosen;
    chosen.provider = "local";
    chosen.base_url = local.url() + "/v1";
    chosen.model = "Qwen3-4B-Q4_K_M.gguf";
    chosen.ollama_native = false;
    ASSERT_FALSE(
        files::write_atomically(home.data_folder() / "brain.json", serialize_brain_config(chosen))
            .is_error());

    // A fresh state read from disk, as after a restart.
    auto restarted = load_brain_state(home.data_folder(), home.path(), credentials);
    ChatInput input { "嗯", "团子", 0.8f, 0.6f, false };
    EXPECT_EQ(generate_pet_reply(*restarted, input, {}, options).say, "本地在");
    ASSERT_EQ(local.requests().size(), 1u);
    // The local server gets no authorization header, so the stored key is not sent there.
    EXPECT_FALSE(local.requests()[0].headers.contains("authorization"));

    // The local server's own address under another provider is still the local server.
    restarted->config.provider = "endpoint";
    restarted->config.base_url = "http://127.0.0.1:9421/v1";
    EXPECT_EQ(endpoint_key(restarted->config), "");

    restarted->config.base_url = endpoint.url() + "/v1";
    EXPECT_EQ(endpoint_key(restarted->config), "sk-user");
    EXPECT_EQ(generate_pet_reply(*restarted, input, {}, options).say, "端点在");
    ASSERT_EQ(endpoint.requests().size(), 1u);
    // Any other endpoint URL gets the stored key as a Bearer token.
    EXPECT_EQ(endpoint.requests()[0].headers.at("authorization"), "Bearer sk-user");
}

// The whole command, on a runtime with one io thread, against the headless shell.
class ChatMessageTest : public ChatRoadTest {
protected:
    ChatMessageTest()
    {
        // Loads the pet record and registers it and the brain state with this class's own states,
        // where the chat command finds them through app.
        auto core = petcore::load_pet_state(home.data_folder());
        pet = std::make_shared<petcore::AppState>(std::move(core));
        states.manage(pet);
        states.manage(state);
    }

    // Takes app, text and options by value and the promise by shared_ptr, so the coroutine relies
    // on nothing in the caller's frame.
    static boost::asio::awaitable<void> deliver(AppHandle app, std::string text,
        ChatRoadOptions options, std::shared_ptr<std::promise<Result<std::string>>> answer)
    {
        auto task = chat_message_with(app, std::move(text), std::move(options));
        answer->set_value(co_await std::move(task));
    }

    std::future<Result<std::string>> send(std::string text)
    {
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        auto future = answer->get_future();
        // Returns without waiting, so a test can hold several messages in flight.
        runtime.spawn(deliver(app, std::move(text), options, answer));
        return future;
    }

    // These members are declared in this order so that app points at members built before it.
    Runtime runtime { 1, 2 };
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    AppHandle app { &shell, &states, &runtime };
    std::shared_ptr<petcore::AppState> pet;
};

TEST_F(ChatMessageTest, a_dozing_pet_wakes_and_the_reply_streams_to_the_pages)
{
    auto endpoint = answering_endpoint("早呀\n{\"emotion\":\"excited\"}");
    state->config.base_url = endpoint.url() + "/v1";
    state->config.provider = "endpoint";
    // An interaction an hour ago leaves the pet dozing when the message arrives.
    pet->with_locked(
        [](petcore::PetCore& core) { core.pet.last_interaction = clock::now_or_zero() - 3600; });
    auto answer = send("早").get();
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    // The command returns the reply serialised with all four keys.
    EXPECT_EQ(answer.value(), R"({"say":"早呀","emotion":"excited","actions":null,"memory":null})");

    // The first event wakes the pet. The last chat-delta carries only the visible text, without
    // the metadata line.
    auto events = shell.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pet-state");
    EXPECT_NE(events[0].payload.find("\"dozing\":false"), std::string::npos);
    EXPECT_EQ(events.back().name, "chat-delta");
    EXPECT_EQ(events.back().payload, "\"早呀\"");
    ASSERT_EQ(endpoint.requests().size(), 1u);
    // The request body carries the just-woken wording, so the model hears that the pet was asleep.
    EXPECT_NE(endpoint.requests()[0].body.find("刚被叫醒还有点迷糊"), std::string::npos);
}

TEST_F(ChatMessageTest, the_room_hears_when_the_endpoints_failure_comes_and_goes)
{
    state->config.provider = "endpoint";
    // Counts how often the room was told that brain options changed.
    auto told = [&] { return shell.events_named("brain-options-changed").size(); };
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(send("嗯").get().is_error());
    EXPECT_EQ(told(), 1u) << "the endpoint failed";
    // Reopens the window so the same failing endpoint is asked again.
    state->endpoint_retry_at = 0;
    ASSERT_FALSE(send("嗯").get().is_error());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told(), 1u) << "the same failure again changes nothing";

    auto endpoint = answering_endpoint("好了");
    state->config.base_url = endpoint.url() + "/v1";
    state->endpoint_retry_at = 0;
    ASSERT_FALSE(send("嗯").get().is_error());
    EXPECT_EQ(told(), 2u) << "a chat through the endpoint succeeded";
    EXPECT_EQ(
        testing::run_task(runtime, get_brain_status(app)).value(), R"({"endpoint_failure":null})");
}

TEST_F(ChatMessageTest, a_second_message_waits_for_the_first_without_holding_up_the_runtime)
{
    auto release = home.path() / "release";
    auto trace = home.path() / "trace";
    // The program logs start, waits for the release file, then logs end and answers.
    install("codex",
        "echo start >> " + trace.string() + "\nwhile [ ! -e " + release.string()
            + " ]; do /bin/sleep 0.05; done\necho end >> " + trace.string() + "\necho 回来啦");
    auto first = send("一");
    // Waits up to 10 seconds (400 x 25 ms) for the first program to start.
    for (int i = 0; i < 400 && read_text(trace).empty(); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(read_text(trace), "start\n");

    auto second = send("二");
    // Other work on the runtime goes on while both messages wait for the brain.
    std::promise<void> other;
    // Plain work spawned now must finish while both chats wait, which shows the waiting does not
    // block the runtime.
    runtime.spawn([&other] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    // The second message is still queued, and its program has not started.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(read_text(trace), "start\n");

    ASSERT_FALSE(files::write_atomically(release, "").is_error());
    ASSERT_FALSE(first.get().is_error());
    ASSERT_FALSE(second.get().is_error());
    // Runs never overlap: each start is followed by its end before the next start.
    EXPECT_EQ(read_text(trace), "start\nend\nstart\nend\n");
    ASSERT_EQ(state->history.size(), 4u);
    // Entry 2 is the second user turn, after the first exchange's two entries.
    EXPECT_EQ(json::write_compact(state->history[2]), R"({"content":"二","role":"user"})");
}

TEST_F(ChatMessageTest, memories_are_stored_and_counted_while_a_chat_holds_the_brain)
{
    auto release = home.path() / "release";
    auto trace = home.path() / "trace";
    install("codex",
        "echo start >> " + trace.string() + "\nwhile [ ! -e " + release.string()
            + " ]; do /bin/sleep 0.05; done\necho 回来啦");
    auto chat = send("一");
    for (int i = 0; i < 400 && read_text(trace).empty(); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(read_text(trace), "start\n");

    // As the MCP tool stores one: from another thread, while the chat runs.
    auto stored
        = std::async(std::launch::async, [&] { return add_memories(*state, { "主人喜欢猫" }); });
    ASSERT_EQ(stored.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stored.get(), 1u);
    auto info = std::make_shared<std::promise<Result<std::string>>>();
    auto counted = info->get_future();
    // Memory info is read through the runtime while the chat still waits, so counting does not
    // wait for the brain.
    runtime.spawn([](AppHandle app, std::shared_ptr<std::promise<Result<std::string>>> done)
                      -> boost::asio::awaitable<void> {
        done->set_value(co_await get_memory_info(app));
    }(app, info));
    ASSERT_EQ(counted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counted.get().value(), R"({"count":1,"unlocked":false,"unlock_level":6})");
    EXPECT_EQ(chat.wait_for(0s), std::future_status::timeout) << "the chat is still going";

    ASSERT_FALSE(files::write_atomically(release, "").is_error());
    ASSERT_FALSE(chat.get().is_error());
}

}
}
