/*
 * Drives request_endpoint_reply and its helpers against a StubHttpServer that plays a chat
 * endpoint. The tests check URL building, request bodies, system prompts, streamed parsing,
 * failure summaries and what ends up in history. The EndpointTest fixture gives each test a
 * BrainState rooted in a TempHome, and use() points its base URL at the stub. ask() sends one
 * ChatInput, records every visible text the client reports in deltas, and bumps the shown signal.
 * Several stubs wait on shown before sending their next chunk, so each delta is observed before
 * more text arrives. sse() and ndjson() build the two wire formats a stub sends.
 */
#include "brain/brain_state.h"
#include "brain/endpoint_client.h"
#include "common/stub_http_server.h"
#include "common/temp_home.h"
#include "common/unguarded.h"
#include "support/files.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace qm::brain {
namespace {

using namespace std::chrono_literals;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

// Builds one server-sent-events frame in the streaming completion shape: a data line holding
// choices[0].delta.content, closed by the blank line that ends an event.
std::string sse(std::string_view content)
{
    return "data: "
        + json::write_compact(
            json::Sorted { { "choices", { { { "delta", { { "content", content } } } } } } })
        + "\n\n";
}

// Builds one newline-terminated JSON line in the native streaming shape: an assistant message
// carrying the given text.
std::string ndjson(std::string_view content)
{
    return json::write_compact(
               json::Sorted { { "message", { { "role", "assistant" }, { "content", content } } } })
        + "\n";
}

class EndpointTest : public ::testing::Test {
protected:
    // Roots the brain's data and home folders in the temporary home, so saved history such as
    // history.json lands there.
    EndpointTest()
    {
        state->data_dir = home.data_folder();
        state->home_dir = home.path();
    }

    // Points the brain at the stub; native as asked.
    void use(const StubHttpServer& server, bool native)
    {
        // The stub URL plus /v1 mirrors a typical configured base. For the native form,
        // endpoint_chat_url drops this /v1 again, as the URL test shows.
        state->config.base_url = server.url() + "/v1";
        state->config.ollama_native = native;
    }

    // Sends one request with the given text and overall time budget. The system prompt test shows
    // the two floats surfacing as mood and energy rounded to one decimal, and the last flag as the
    // just-woken note.
    Result<BrainReply> ask(std::string_view text = "你好", std::chrono::milliseconds total = 10s)
    {
        ChatInput input { text, "团子", 0.8f, 0.6f, false };
        // The callback may run on another thread, so deltas is appended under m_mutex. notify lets
        // a stub blocked in wait_for_count go on to its next chunk.
        return request_endpoint_reply(
            *state, input,
            [this](const std::string& visible) {
                std::lock_guard lock(m_mutex);
                deltas.push_back(visible);
                shown.notify();
            },
            total);
    }

    // Declared before state, so it is destroyed after the state that points into its folders.
    testing::TempHome home;
    std::shared_ptr<BrainState> state = std::make_shared<BrainState>();
    // Every visible text passed to the callback, in order. Each entry is the whole text shown so
    // far, not only the new part: two SSE chunks give {"你", "你好"}.
    std::vector<std::string> deltas;
    // Counts callback calls. A stub's wait_for_count(n) blocks until n calls have happened.
    testing::Signal shown;

private:
    std::mutex m_mutex;
};

TEST(EndpointUrl, trailing_slashes_and_one_v1_go_before_the_path_is_added)
{
    struct Case {
        std::string base;
        bool native;
        std::string url;
    };
    for (const auto& [base, native, url] : std::vector<Case> {
             { "http://127.0.0.1:11434/v1/", true, "http://127.0.0.1:11434/api/chat" },
             { "http://127.0.0.1:11434/v1", false, "http://127.0.0.1:11434/v1/chat/completions" },
             { "http://h/v1///", true, "http://h/api/chat" },
             { "http://h/v1/v1", true, "http://h/v1/api/chat" },
             { "https://api.example.com/v1//", false,
                 "https://api.example.com/v1/chat/completions" },
         }) {
        EXPECT_EQ(endpoint_chat_url(base, native), url) << base;
    }
}

// A default config uses the native form and is not a local model server, and an explicit false
// turns native off. Once reset, a localhost base on port 9421 with /v1 counts as local and is not
// native. The same host without /v1 is not local until provider is set to local.
TEST(EndpointUrl, the_two_flags_follow_the_provider_the_port_and_the_setting)
{
    BrainConfig config;
    EXPECT_TRUE(uses_ollama_native(config));
    EXPECT_FALSE(is_local_model_server(config));
    config.ollama_native = false;
    EXPECT_FALSE(uses_ollama_native(config));
    config.ollama_native.reset();
    config.base_url = "http://localhost:9421/v1";
    EXPECT_TRUE(is_local_model_server(config));
    EXPECT_FALSE(uses_ollama_native(config));
    config.base_url = "http://localhost:9421";
    EXPECT_FALSE(is_local_model_server(config));
    config.provider = "local";
    EXPECT_TRUE(is_local_model_server(config));
}

TEST(EndpointStatus, a_status_without_a_phrase_takes_the_standard_one)
{
    // An empty phrase falls back to the standard reason for a known code. 598 has no standard
    // reason, so only the number is shown.
    EXPECT_EQ((EndpointResponse { 404, "", "", "", false }).status_text(), "404 Not Found");
    EXPECT_EQ((EndpointResponse { 404, "Nope", "", "", false }).status_text(), "404 Nope");
    EXPECT_EQ((EndpointResponse { 598, "", "", "", false }).status_text(), "598");
}

// Each raw error maps to a short summary. Connection failures are named by their cause. HTTP
// refusals are named by status class, with any message found in the body added in parentheses.
// Broken streams are split by whether they timed out. Texts matching no pattern pass through
// unchanged.
TEST(EndpointFailure, each_failure_has_a_short_line_a_person_can_act_on)
{
    struct Case {
        std::string_view error;
        std::string_view summary;
    };
    const Case cases[] = {
        { "连不上大脑端点（http://127.0.0.1:1/v1/chat/completions）：Failed to connect to "
          "127.0.0.1 "
          "port 1 after 0 ms: Couldn't connect to server",
            "连不上端点：这个地址上没有服务" },
        { "连不上大脑端点（http://10.0.0.9/v1/chat/completions）：Connection timed out after 2001 "
          "milliseconds",
            "连不上端点：连接超时" },
        { "连不上大脑端点（http://nohost.invalid/v1/chat/completions）：Could not resolve host: "
          "nohost.invalid",
            "连不上端点：找不到这个主机" },
        { R"(端点返回 401 Unauthorized：{"error":{"message":"Incorrect API key provided"}})",
            "401 Unauthorized：密钥不对或没有权限（Incorrect API key provided）" },
        { "端点返回 403 Forbidden：null", "403 Forbidden：密钥不对或没有权限" },
        { R"(端点返回 404 Not Found：{"error":"model 'stub-big' not found"})",
            "404 Not Found：地址或模型名不对（model 'stub-big' not found）" },
        { "端点返回 429 Too Many Requests：{}", "429 Too Many Requests：请求太多或额度用完了" },
        { "端点返回 500 Internal Server Error：null", "500 Internal Server Error：端点自己出错了" },
        { R"(端点返回 400 Bad Request：{"message":"bad temperature"})",
            "400 Bad Request（bad temperature）" },
        { "流中断：Operation timed out after 45000 milliseconds with 12 bytes received",
            "回复超时，没有说完" },
        { "流中断：Recv failure: Connection reset by peer", "回复说到一半断了" },
        { "端点的回答不是聊天回复（text/html）", "端点的回答不是聊天回复（text/html）" },
        { "Ollama 报错：model 'x' not found", "Ollama 报错：model 'x' not found" },
    };
    // Streaming the raw error makes a mismatched case identify itself in the failure output.
    for (const auto& entry : cases)
        EXPECT_EQ(endpoint_failure_summary(entry.error), entry.summary) << entry.error;
    // A 300-character unknown error is cut so the summary is exactly failure_summary_limit
    // characters. It is counted with count_chars, so multi-byte characters count once.
    std::string long_error = "端点报错：" + std::string(300, 'e');
    EXPECT_EQ(text::count_chars(endpoint_failure_summary(long_error)), failure_summary_limit);
}

TEST(EndpointFailure, a_key_quoted_by_the_server_is_hidden)
{
    // Every occurrence of the key is masked, including one followed by more text, which keeps its
    // tail: "sk-secret-1x" becomes "***x".
    EXPECT_EQ(without_key("bad key sk-secret-1, not sk-secret-1x", "sk-secret-1"),
        "bad key ***, not ***x");
    EXPECT_EQ(without_key("no key here", ""), "no key here");
    EXPECT_EQ(without_key("a b c", "b"), "a b c") << "a one-letter key would blank ordinary text";
}

// One history turn plus the new input gives three messages: the system prompt, the turn, then the
// user text. The native body carries keep_alive -1, think false and the temperature inside
// options. The temperature prints as 0.699999988079071 because a float value is written as a
// double.
TEST_F(EndpointTest, the_three_request_forms_carry_their_own_settings)
{
    state->history = { json::Sorted { { "role", "user" }, { "content", "早" } } };
    ChatInput input { "在吗", "团子", 0.84f, 0.26f, true };

    state->config.ollama_native.reset();
    auto native = endpoint_request_body(*state, input);
    EXPECT_EQ(json::write_compact(native),
        R"({"keep_alive":-1,"messages":[{"content":)"
            + json::write_compact(json::Sorted(endpoint_system_prompt(*state, input, false)))
            + R"(,"role":"system"},{"content":"早","role":"user"},{"content":"在吗","role":"user"}],"model":"qwen3.6:35b-a3b","options":{"temperature":0.699999988079071},"stream":true,"think":false})");

    // With the native form off and an infinite temperature, the completions body writes
    // temperature as null and leaves think out.
    state->config.ollama_native = false;
    state->config.temperature = std::numeric_limits<float>::infinity();
    auto other = endpoint_request_body(*state, input);
    EXPECT_TRUE(other.at("temperature").is_null());
    EXPECT_FALSE(other.contains("think"));
    EXPECT_EQ(other.at("messages").size(), 3u);

    // With provider local, history becomes 12 turns ("早" then "0" to "10"), yet the body keeps
    // only 10 messages. These are the system prompt, the last 8 turns ("3" to "10") and the new
    // input, which is why messages[1] is "3".
    state->config.provider = "local";
    for (int i = 0; i < 11; ++i)
        state->history.push_back(
            json::Sorted { { "role", "user" }, { "content", std::to_string(i) } });
    auto local = endpoint_request_body(*state, input);
    EXPECT_EQ(local.at("messages").size(), 10u);
    EXPECT_EQ(local.at("messages")[1].at("content"), "3");
    // Keys are written sorted, so everything from min_p on is compared as one string. The local
    // body uses its own fixed sampling settings, with temperature 0.6 even though the config holds
    // infinity.
    EXPECT_EQ(json::write_compact(local).substr(json::write_compact(local).find("\"min_p\"")),
        R"("min_p":0,"model":"qwen3.6:35b-a3b","presence_penalty":1.5,"repeat_penalty":1.12,"stream":true,"temperature":0.6,"top_k":20,"top_p":0.95})");
    // max_tokens sorts before messages, so it opens the local body.
    EXPECT_TRUE(json::write_compact(local).starts_with(R"({"max_tokens":256,"messages")"));
}

// The default prompt names the pet twice and fixes the reply format as plain text followed by one
// metadata JSON line. It reports mood 0.84 and energy 0.26 as 0.8 and 0.3, adds the just-woken
// note and ends with /no_think. The local prompt uses other wording and appends the stored
// memories joined by "；".
TEST_F(EndpointTest, the_system_prompts_carry_name_memories_state_and_waking)
{
    ChatInput input { "在吗", "团子", 0.84f, 0.26f, true };
    EXPECT_EQ(endpoint_system_prompt(*state, input, false),
        "你是用户的Quillmoss“团子”，必须记住自己的名字是“团子”。性格活泼粘人，中文回复，说话简短口"
        "语化（1-2 句）。\n"
        "输出格式（严格遵守）：先直接输出要对用户说的话（纯文本，不要 "
        "JSON、不要引号包裹）；说完后另起一行，输出一行元数据 JSON：\n"
        R"({"emotion":"idle|happy|sad|excited|thinking|sleepy|alert","actions":["wave|jump|celebrate|look_around|sleep|wake"],"memory":["值得长期记住的用户信息"]})"
        "\n"
        "emotion 必填且要符合内容；actions 至多 2 个、可省略；memory "
        "仅当用户透露了值得长期记住的事（名字、喜好、约定、重要日期等）时才填，平时省略。\n"
        "当前宠物状态：心情 0.8，能量 0.3，刚被叫醒还有点迷糊。/no_think");
    qm::testing::unguarded(state->memories)
        = { { "喜欢猫", 1, "preference" }, { "养了一只狗", 2, "general" } };
    auto local = endpoint_system_prompt(*state, input, true);
    EXPECT_TRUE(local.starts_with("你是用户的Quillmoss“团子”，你的名字只能是“团子”。"));
    EXPECT_TRUE(local.ends_with(
        "不知道时坦诚说不知道。你记得关于用户的长期记忆：喜欢猫；养了一只狗\n/no_think"));
}

// Each chunk is sent only after the previous one was shown, so the test sees one callback per
// chunk with the accumulated text. The request must be a POST to the completions path carrying a
// JSON content type and the key as a bearer token.
TEST_F(EndpointTest, an_sse_stream_shows_each_new_visible_text_once)
{
    StubHttpServer server([this](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("你"));
        shown.wait_for_count(1);
        connection.send_chunk(sse("好"));
        shown.wait_for_count(2);
        connection.send_chunk("data: [DONE]\n\n");
        connection.end_chunks();
    });
    use(server, false);
    state->config.api_key = "sk-test";
    auto reply = ask();
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(deltas, (std::vector<std::string> { "你", "你好" }));
    EXPECT_EQ(reply.value().say, "你好");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer sk-test");
    // History holds the user turn and then the assistant turn, so the reply sits at index 1.
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(json::write_compact(state->history[1]), R"({"content":"你好","role":"assistant"})");
    // The turn is also saved to history.json in the data folder.
    EXPECT_TRUE(files::read_if_exists(home.data_folder() / "history.json").value().has_value());
}

// The second line is cut inside a three-byte character and sent in two pieces 20 ms apart, so the
// client must buffer bytes until a whole line has arrived. Text before </think> is dropped, so the
// first delta is already "嗨你好". The metadata line sets emotion and stores one memory. With no key
// set, no authorization header is sent.
TEST_F(EndpointTest, a_native_stream_keeps_a_split_character_whole_and_hides_thinking)
{
    std::string second_half = ndjson("好呀</think>嗨你好");
    StubHttpServer server([&](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("application/x-ndjson"));
        connection.send_chunk(ndjson("<think>嗯"));
        // "好" is three bytes: the chunk ends after the first.
        auto split = second_half.find("好") + 1;
        connection.send_chunk(second_half.substr(0, split));
        std::this_thread::sleep_for(20ms);
        connection.send_chunk(second_half.substr(split));
        connection.send_chunk(ndjson("\n{\"emotion\":\"happy\",\"memory\":[\"用户喜欢猫\"]}"));
        connection.send_chunk(R"({"done":true})");
        connection.end_chunks();
    });
    use(server, true);
    auto reply = ask();
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(reply.value().say, "嗨你好");
    EXPECT_EQ(reply.value().emotion, "happy");
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.front(), "嗨你好");
    EXPECT_EQ(qm::testing::unguarded(state->memories).size(), 1u);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /api/chat HTTP/1.1");
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST_F(EndpointTest, a_reply_that_never_ends_is_read_only_as_far_as_a_reply_needs)
{
    // 30 MB of words, more than loopback's buffers hold: the server can send it all only if the
    // client reads it all.
    std::string words;
    for (int i = 0; i < 1000; ++i)
        words += "字";
    // Turns false on the first failed send, which the test takes as proof that the client stopped
    // reading and left the stream.
    bool sent_all = true;
    std::optional<Result<BrainReply>> answer;
    {
        StubHttpServer server([&](const StubRequest&, StubConnection& connection) {
            connection.send(testing::chunked_head("text/event-stream"));
            for (int i = 0; i < 10000 && sent_all; ++i)
                sent_all = connection.send_chunk(sse(words));
            connection.end_chunks();
        });
        use(server, false);
        // The reply is kept outside the block so it can be checked after the server is gone.
        answer = ask();
        // Leaving the block waits for the server to stop sending.
    }
    EXPECT_FALSE(sent_all) << "reading stopped";
    auto& reply = *answer;
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    ASSERT_TRUE(reply.value().say);
    // Each 字 is three bytes in UTF-8, so 500 * 3 bytes are the first 500 characters. The returned
    // reply adds reply_cut_note after them.
    EXPECT_EQ(*reply.value().say, words.substr(0, 500 * 3) + std::string(reply_cut_note));
    ASSERT_FALSE(deltas.empty());
    // The shown text stops at the cut and never includes the note.
    EXPECT_EQ(deltas.back(), words.substr(0, 500 * 3)) << "the bubble never gets more than a reply";
    ASSERT_EQ(state->history.size(), 2u);
    // History stores the reply with its cut note, exactly as returned.
    EXPECT_EQ(state->history[1]["content"], *reply.value().say);
}

// Only thinking arrives: an open <think> followed by chunks of 4096 bytes. Once 64 KB have been
// read with no visible text, the client gives up, as the error text states. So no delta is shown
// and nothing enters history. The stub returns on its first failed send, because the client has
// stopped reading.
TEST_F(EndpointTest, a_reply_that_only_thinks_past_the_read_limit_is_a_failure)
{
    std::string thoughts(4096, 'x');
    StubHttpServer server([&](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("<think>"));
        for (int i = 0; i < 1000; ++i) {
            if (!connection.send_chunk(sse(thoughts)))
                return;
        }
        connection.send_chunk(sse("</think>终于想好了"));
        connection.end_chunks();
    });
    use(server, false);
    auto reply = ask();
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().message(), "端点的回复超过 64 KB 还没有说到话，已停止读取");
    EXPECT_TRUE(deltas.empty());
    EXPECT_TRUE(state->history.empty());
}

// The opening tag is split into "<thin" and "k>…" and sent 20 ms apart. The client must hold the
// partial tag back rather than show it, so the second delta jumps straight to "好的，来了".
TEST_F(EndpointTest, a_think_tag_split_across_two_chunks_never_shows_in_the_bubble)
{
    StubHttpServer server([this](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("好的"));
        shown.wait_for_count(1);
        connection.send_chunk(sse("<thin"));
        // Apart, so the client reads the half tag on its own.
        std::this_thread::sleep_for(20ms);
        connection.send_chunk(sse("k>嗯</think>，来了"));
        shown.wait_for_count(2);
        connection.send_chunk("data: [DONE]\n\n");
        connection.end_chunks();
    });
    use(server, false);
    auto reply = ask();
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(deltas, (std::vector<std::string> { "好的", "好的，来了" }));
    EXPECT_EQ(reply.value().say, "好的，来了");
}

// With provider local, this reply, which starts with a speaker label and carries a memory line,
// comes back as a fixed fallback line with emotion happy. No memory list is returned, and nothing
// is stored.
TEST_F(EndpointTest, the_local_model_server_reply_is_cleaned_and_its_memories_dropped)
{
    StubHttpServer server([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("助手：你好\n{\"memory\":[\"用户叫小明\"]}"));
        connection.end_chunks();
    });
    use(server, false);
    state->config.provider = "local";
    auto reply = ask("你好");
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(reply.value().say, "我听见啦，不过刚才没想好怎么回答。你可以换个说法再问我一次～");
    EXPECT_EQ(reply.value().emotion, "happy");
    EXPECT_FALSE(reply.value().memory);
    EXPECT_TRUE(qm::testing::unguarded(state->memories).empty());
}

// A native 400 saying the model does not support thinking makes the client ask once more without
// the think field. When the retry is refused too, the 400 is reported and history stays empty.
// When the retry answers, its text is the reply.
TEST_F(EndpointTest, a_refused_think_mode_is_asked_once_more_without_it)
{
    int calls = 0;
    bool second_succeeds = false;
    StubHttpServer server([&](const StubRequest&, StubConnection& connection) {
        // The second call answers only when second_succeeds is set. Every other call gets the same
        // 400.
        if (++calls == 2 && second_succeeds) {
            connection.send(testing::chunked_head("application/x-ndjson"));
            connection.send_chunk(ndjson("好的"));
            connection.end_chunks();
            return;
        }
        connection.send(testing::whole_response("HTTP/1.1 400 Bad Request", "application/json",
            R"({"error":"\"m\" does not support thinking"})"));
    });
    use(server, true);
    state->config.think = true;
    auto reply = ask();
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().message(),
        R"(端点返回 400 Bad Request：{"error":"\"m\" does not support thinking"})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"think\":true"), std::string::npos);
    // The retried body has no think key at all, not think false.
    EXPECT_EQ(requests[1].body.find("\"think\":"), std::string::npos);
    EXPECT_TRUE(state->history.empty());

    // Reset, so the retry of the next ask is again call number 2.
    calls = 0;
    second_succeeds = true;
    reply = ask();
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(reply.value().say, "好的");
}

// In the completions form, a refusal quotes the status and the body rewritten as compact JSON, or
// null when the body is not JSON. In the native form, a refusal quotes only the body text. In the
// last case that text is decoded from the GBK charset the response declares.
TEST_F(EndpointTest, refusals_quote_the_status_and_the_body)
{
    struct Case {
        bool native;
        std::string response;
        std::string error;
    };
    std::string gbk_body = "\xc4\xa3\xd0\xcd\xb2\xbb\xb4\xe6\xd4\xda"; // 模型不存在
    for (const auto& [native, response, error] : std::vector<Case> {
             { false,
                 testing::whole_response(
                     "HTTP/1.1 400 Bad Request", "application/json", R"({"error": {"code": 1}})"),
                 R"(端点返回 400 Bad Request：{"error":{"code":1}})" },
             // No phrase, as over HTTP/2: the standard one stands in.
             { false, testing::whole_response("HTTP/1.1 401", "application/json", "{}"),
                 "端点返回 401 Unauthorized：{}" },
             { false,
                 testing::whole_response("HTTP/1.1 502 Upstream Gone", "text/html", "<h1>bad</h1>"),
                 "端点返回 502 Upstream Gone：null" },
             { true,
                 testing::whole_response("HTTP/1.1 404 Not Found", "text/plain", "model not found"),
                 "端点返回错误：model not found" },
             { true,
                 testing::whole_response(
                     "HTTP/1.1 500 Internal Server Error", "text/plain; charset=GBK", gbk_body),
                 "端点返回错误：模型不存在" },
         }) {
        // A new stub for each case. use() repoints the base URL and sets the form for that case.
        StubHttpServer server(
            [&](const StubRequest&, StubConnection& connection) { connection.send(response); });
        use(server, native);
        auto reply = ask();
        ASSERT_TRUE(reply.is_error()) << response;
        EXPECT_EQ(reply.error().message(), error);
    }
    // No refusal leaves a turn in history.
    EXPECT_TRUE(state->history.empty());
}

// A stream cut before its closing chunk fails with the 流中断 prefix, after the text already shown. A
// native error line in mid-stream ends the request, so later lines are not used. Neither case
// writes history.
TEST_F(EndpointTest, a_broken_stream_or_an_ollama_error_ends_the_request)
{
    // The handler returns without end_chunks, leaving the chunked body unfinished.
    StubHttpServer cut([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("说到一半"));
    });
    use(cut, false);
    auto reply = ask();
    ASSERT_TRUE(reply.is_error());
    EXPECT_TRUE(reply.error().message().starts_with("流中断：")) << reply.error().message();
    EXPECT_EQ(deltas, (std::vector<std::string> { "说到一半" }));

    StubHttpServer failing([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("application/x-ndjson"));
        connection.send_chunk(ndjson("半"));
        connection.send_chunk(R"({"error":"model 'x' not found"})"
                              "\n");
        connection.send_chunk(ndjson("不该出现"));
        connection.end_chunks();
    });
    use(failing, true);
    reply = ask();
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().message(), "Ollama 报错：model 'x' not found");
    EXPECT_TRUE(state->history.empty());
}

// A 200 counts only when it has the shape of a reply. Pages, empty bodies and JSON without a
// completion are rejected by their content type. Error objects in JSON, in SSE data or in an SSE
// error event become 端点报错 with their message. A whole non-streamed completion in either form is
// accepted.
TEST_F(EndpointTest, a_2xx_answer_counts_only_in_a_replys_shape)
{
    struct Case {
        std::string name;
        bool native;
        std::string response;
        // Empty: a reply saying `say`.
        std::string error;
        std::optional<std::string> say {};
    };
    auto ok = [](std::string_view type, std::string_view body) {
        return testing::whole_response("HTTP/1.1 200 OK", type, body);
    };
    // About 200000 bytes, past the read limit, so the case shows that the type check does not wait
    // for the whole body.
    std::string big_page = "<html><body>" + std::string(200000, 'x') + "</body></html>";
    for (const auto& entry :
        std::vector<Case> {
            { "a web page", false,
                ok("text/html; charset=utf-8", "<!doctype html><p>Welcome</p>\n"),
                "端点的回答不是聊天回复（text/html）" },
            { "a web page larger than the read limit", false, ok("text/html", big_page),
                "端点的回答不是聊天回复（text/html）" },
            { "an empty body without a type", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                "端点的回答不是聊天回复（没有内容类型）" },
            { "JSON that is no completion", false, ok("application/json", R"({"status":"ok"})"),
                "端点的回答不是聊天回复（application/json）" },
            { "an error object with a 200", false,
                ok("application/json", R"({"error":{"message":"quota exceeded","code":429}})"),
                "端点报错：quota exceeded" },
            { "an SSE error chunk", false,
                ok("text/event-stream",
                    "data: {\"error\":{\"message\":\"Rate limit reached\"}}\n\n"),
                "端点报错：Rate limit reached" },
            { "an SSE error event", false,
                ok("text/event-stream", "event: error\ndata: {\"message\":\"overloaded\"}\n\n"),
                "端点报错：overloaded" },
            { "an SSE error after some text", false,
                ok("text/event-stream", sse("半句") + "event: error\ndata: upstream closed\n\n"),
                "端点报错：upstream closed" },
            { "keep-alive comments only", false, ok("text/event-stream", ": ping\n\n: ping\n\n"),
                "端点的回答不是聊天回复（text/event-stream）" },
            { "a native object error", true,
                ok("application/x-ndjson", "{\"error\":{\"message\":\"out of memory\"}}\n"),
                "Ollama 报错：out of memory" },
            // Not streamed although asked to: one whole completion is still the model's answer.
            { "one whole OpenAI completion", false,
                ok("application/json",
                    "{\n  \"choices\": [\n    {\"message\": {\"role\": \"assistant\", \"content\": "
                    "\"整段回答\"}}\n  ]\n}"),
                "", "整段回答" },
            { "one whole Ollama answer without a final line feed", true,
                ok("application/json",
                    R"({"message":{"role":"assistant","content":"嗨"},"done":true})"),
                "", "嗨" },
        }) {
        // Names the case in any failure inside this iteration.
        SCOPED_TRACE(entry.name);
        StubHttpServer server([&](const StubRequest&, StubConnection& connection) {
            connection.send(entry.response);
        });
        use(server, entry.native);
        auto reply = ask();
        // An empty error marks a case that must succeed and return entry.say.
        if (entry.error.empty()) {
            ASSERT_FALSE(reply.is_error()) << reply.error().message();
            EXPECT_EQ(reply.value().say, entry.say);
        } else {
            ASSERT_TRUE(reply.is_error());
            EXPECT_EQ(reply.error().message(), entry.error);
        }
    }
    // Each of the two accepted answers adds a user turn and an assistant turn (2 × 2 = 4). The
    // failures add none.
    EXPECT_EQ(state->history.size(), 4u) << "only the two answers are kept";
}

// Deltas that carry only a role or a finish reason produce no say. The request still succeeds, but
// history stays empty.
TEST_F(EndpointTest, a_stream_that_says_nothing_is_an_answer_but_leaves_no_empty_turn)
{
    StubHttpServer server([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n");
        connection.send_chunk(
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
        connection.send_chunk("data: [DONE]\n\n");
        connection.end_chunks();
    });
    use(server, false);
    auto reply = ask();
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_FALSE(reply.value().say);
    EXPECT_TRUE(state->history.empty());
}

// A server that accepts the connection but never answers uses up the 300 ms budget, and the error
// names the full chat URL. A port whose stub has already shut down gives the same
// connection-failure prefix.
TEST_F(EndpointTest, a_silent_or_missing_server_cannot_be_reached)
{
    StubHttpServer silent(
        [](const StubRequest&, StubConnection& connection) { connection.stall(); });
    use(silent, false);
    auto reply = ask("你好", 300ms);
    ASSERT_TRUE(reply.is_error());
    auto prefix = "连不上大脑端点（" + silent.url() + "/v1/chat/completions）：";
    EXPECT_TRUE(reply.error().message().starts_with(prefix)) << reply.error().message();

    // The port is read while the stub runs. After the block, nothing from this test listens there.
    int closed_port;
    {
        StubHttpServer gone([](const StubRequest&, StubConnection&) {});
        closed_port = gone.port();
    }
    state->config.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
    reply = ask();
    ASSERT_TRUE(reply.is_error());
    EXPECT_TRUE(reply.error().message().starts_with(
        "连不上大脑端点（http://127.0.0.1:" + std::to_string(closed_port)))
        << reply.error().message();
}

TEST_F(EndpointTest, loopback_requests_never_go_through_a_proxy)
{
    StubHttpServer server([](const StubRequest&, StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk(sse("直连"));
        connection.end_chunks();
    });
    use(server, false);
    // A proxy that does not exist, and the user's own exceptions that do not name loopback.
    ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
    ::setenv("no_proxy", "example.com", 1);
    auto reply = ask();
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    // Checked only after both variables are unset, so a failing assertion cannot leave them set
    // for later tests.
    ASSERT_FALSE(reply.is_error()) << reply.error().message();
    EXPECT_EQ(reply.value().say, "直连");
}

}
}
