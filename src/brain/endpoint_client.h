#pragma once

// The model endpoint client: one streamed chat request to an Ollama server (native NDJSON or its
// OpenAI-compatible API), any other OpenAI-compatible server, or the program's own local model
// server. The reply is shown while it streams through a callback with the whole visible text.
//
// Thread rules: every function that sends a request blocks (support/http_client.h) for up to
// the total limit: call it on the blocking pool (Runtime::offload), never on an io thread.
// request_endpoint_reply works on the brain state: its caller holds the brain lock.

#include "brain/brain_config.h"
#include "brain/brain_reply.h"
#include "brain/chat_input.h"
#include "support/json.h"
#include "support/result.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qm::brain {

struct BrainState;

struct EndpointLimits {
    std::chrono::milliseconds connect { 2000 };
    // The whole exchange, from connecting until the body has been read.
    std::chrono::milliseconds total { 45000 };
};

// Whether a base URL is the program's own local model server's (127.0.0.1 or localhost, 9421).
bool names_local_server(std::string_view base_url);
// The program's own local model server (short prompt, its sampling settings, 8 history turns).
bool is_local_model_server(const BrainConfig&);
// The key a request is sent with: the configuration's, except to the local model server, which is
// never sent the key the user gave for an endpoint (the key stays stored, and is read back at
// start-up whatever the provider).
std::string endpoint_key(const BrainConfig&);
// Ollama's native chat API: `ollama_native` when set, else whether the URL mentions port 11434.
bool uses_ollama_native(const BrainConfig&);
// Every trailing "/" removed; native: one trailing "/v1" removed and "/api/chat" appended;
// otherwise "/chat/completions" appended.
std::string endpoint_chat_url(std::string_view base_url, bool native);

// The system prompt, message list and body of a request (keys sorted, temperature widened to
// double, non-finite temperature as null).
std::string endpoint_system_prompt(const BrainState&, const ChatInput&, bool local);
json::Sorted endpoint_request_body(const BrainState&, const ChatInput&);

// A response as it was before its body was streamed.
struct EndpointResponse {
    long status { 0 };
    // The server's reason phrase, or the standard one when its status line had none (HTTP/2).
    std::string reason;
    std::string content_type;
    // The body of a response that is not 2xx (2xx bodies go to the chunk reader).
    std::string body;
    // The chunk reader asked to stop.
    bool stopped { false };

    bool success() const { return status >= 200 && status < 300; }
    // "400 Bad Request".
    std::string status_text() const;
};

// Called with each chunk of a 2xx body as it arrives; false stops the transfer.
using ChunkReader = std::function<bool(std::string_view chunk)>;

// A POST of `body` as JSON, with a Bearer key when `key` is not empty. Loopback addresses never
// go through a proxy. Errors: "连不上大脑端点（{url}）：{why}" when no response arrived,
// "流中断：{why}" when a 2xx body broke off (the total limit included).
Result<EndpointResponse> post_brain_json(const std::string& url, const std::string& body,
    const std::string& key, const EndpointLimits&, const ChunkReader&);

// Turns the chunks of a streamed body into the model's raw reply text: NDJSON lines for the
// native API, SSE "data:" lines otherwise. A line is complete only at its line feed, so a
// character split across chunks is decoded whole; bytes after the last line feed are dropped.
// The raw text stops growing at `limit` bytes (cut at a character's end): then cut() is true and
// the rest of the body is not worth reading.
//
// A 2xx answer is a reply only in a reply's shape: at least one stream line of a chat completion
// (a native line with `message` or `done`, an SSE chunk with `choices`, or "[DONE]"), or, for a
// server that did not stream, one whole completion as the body. An HTML page, any other JSON or
// an error event is not, whatever its status.
class ReplyStreamReader {
public:
    explicit ReplyStreamReader(bool native, std::size_t limit = reply_read_limit)
        : m_native(native)
        , m_limit(limit)
    {
    }

    // An error ends the request: "Ollama 报错：{}" for a native error line, "端点报错：{}" for an
    // error event of a stream.
    Result<void> feed(std::string_view chunk);
    // At the end of the body: an error when it held no reply ("端点的回答不是聊天回复（{type}）",
    // or "端点报错：{}" for an error object in place of a completion).
    Result<void> finish(std::string_view content_type);
    const std::string& raw_text() const { return m_raw; }
    bool cut() const { return m_cut; }

private:
    Result<void> take_line(std::string_view line);
    Result<void> take_sse_data(std::string_view data);
    void take_content(std::string_view content);

    bool m_native;
    std::size_t m_limit;
    bool m_cut { false };
    std::string m_buffer;
    std::string m_raw;
    // Lines in a chat completion's shape so far.
    std::size_t m_reply_lines { 0 };
    // The body as received while no reply line has come, up to the limit: it may be one whole
    // completion from a server that does not stream.
    std::string m_body;
    bool m_body_overflowed { false };
    // An SSE "event: error" line came: its data is the error.
    bool m_error_event { false };
};

// A request's error text in a short line a person can act on ("401 Unauthorized：密钥不对或没有
// 权限"), at most failure_summary_limit characters.
inline constexpr std::size_t failure_summary_limit = 80;
std::string endpoint_failure_summary(std::string_view error_text);
// The text with every occurrence of the key replaced by "***": a server may quote the key it
// refused, and no key is shown or logged.
std::string without_key(std::string text, std::string_view key);

// Called with the whole visible reply so far, each time it changes ("chat-delta").
using VisibleTextSink = std::function<void(const std::string& visible)>;

inline constexpr std::chrono::milliseconds endpoint_request_limit { 45000 };

// One chat message through the endpoint: request, stream, parse, memories and history. The
// connect time-out is the brain state's client setting; `total` bounds each request. Reading
// stops once the reply has more to say than a reply may (reply_say_limit) or its raw text reaches
// reply_read_limit; the reply is then cut and says so, and one cut before it said anything is a
// failure. An error text means nothing was stored.
Result<BrainReply> request_endpoint_reply(BrainState&, const ChatInput&, const VisibleTextSink&,
    std::chrono::milliseconds total = endpoint_request_limit);

}
