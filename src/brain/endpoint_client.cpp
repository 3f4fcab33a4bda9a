/*
 * Talks to a chat-completions model endpoint and turns its streamed answer into a BrainReply. The
 * URL and request body are built from the brain config and posted with streaming. The body is
 * either SSE data lines or Ollama's native JSON lines. ReplyStreamReader is fed each chunk, splits
 * it into lines and collects content up to its limit; its finish call falls back to one whole
 * completion when no stream lines came. request_endpoint_reply ties these together: it retries a
 * native request once without the think key and adjusts replies from the local server.
 * endpoint_failure_summary matches the error prefixes produced here, so both must change together.
 */
#include "brain/endpoint_client.h"

#include "agent_brain/agent_prompt.h"
#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "support/http_client.h"
#include "support/text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::brain {

namespace {

// Only this many of the newest history entries go to the local server. Other endpoints get the
// whole history.
constexpr std::size_t local_history_turns = 8;
// A refusal's body is read whole only to be quoted in one error line.
constexpr std::size_t error_body_limit = 1 << 20;
// What is kept of the text of an error that a server reports inside a 2xx answer.
constexpr std::size_t error_said_limit = 200;

// Passes each byte through unsigned char, because tolower on a negative char value is undefined
// behaviour.
std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return std::tolower(c); });
    return result;
}

// The charset named by a content type, lower case; "utf-8" when none is named.
std::string charset_of(std::string_view content_type)
{
    // The whole type is lowered, so both the parameter name and its value come out in lower case.
    auto type = lower(content_type);
    auto at = type.find("charset=");
    if (at == std::string::npos)
        return "utf-8";
    // Offset 8 skips "charset=". For example, text/html; Charset="GBK"; x=1 gives "gbk" with
    // quotes, and then gbk once the quotes are stripped.
    auto value = std::string_view(type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    auto charset = std::string(text::trim(value));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    return charset.empty() ? "utf-8" : charset;
}

// The body as text in the charset of its content type; undecodable bytes are replaced.
std::string body_text(const EndpointResponse& response)
{
    auto charset = charset_of(response.content_type);
    // UTF-8 bodies, and charsets that iconv cannot open, are only repaired.
    if (charset == "utf-8" || charset == "utf8")
        return text::to_valid_utf8(response.body);
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == iconv_t(-1))
        return text::to_valid_utf8(response.body);
    std::string input = response.body;
    // Allows four output bytes per input byte plus slack. If that still runs short, conversion
    // stops and the part already converted is kept.
    std::string output(input.size() * 4 + 16, '\0');
    char* in = input.data();
    size_t in_left = input.size();
    char* out = output.data();
    size_t out_left = output.size();
    while (in_left > 0) {
        // On any conversion error other than a full buffer, the byte at in is replaced by U+FFFD
        // and skipped. The loop ends on E2BIG, or when there is no room for the three replacement
        // bytes.
        if (iconv(converter, &in, &in_left, &out, &out_left) == size_t(-1)) {
            if (errno == E2BIG || out_left < 3)
                break;
            // An undecodable byte: U+FFFD in its place.
            std::memcpy(out, "\xEF\xBF\xBD", 3);
            out += 3;
            out_left -= 3;
            ++in;
            --in_left;
        }
    }
    iconv_close(converter);
    // out_left is the unused tail, so this keeps exactly the bytes written.
    output.resize(output.size() - out_left);
    return text::to_valid_utf8(output);
}

// The body parsed as JSON and written compact, or null when it is not JSON.
std::string body_as_json(const EndpointResponse& response)
{
    // Parsing is done without exceptions; a body that is not JSON comes back discarded.
    auto value = json::Sorted::parse(response.body, nullptr, false);
    if (value.is_discarded())
        return "null";
    return json::write_compact(value);
}

Error refusal(const EndpointResponse& response)
{
    // Status text, a full-width colon and then the JSON body: refusal_summary parses this exact
    // shape back.
    return Error("端点返回 " + response.status_text() + "：" + body_as_json(response));
}

// What an error value says: OpenAI's {"message": …}, Ollama's text, or the value itself, on one
// short line.
std::string error_text(const json::Sorted& error)
{
    // For example, {"message":"bad key"} gives bad key, a bare string gives itself, and a number
    // gives its JSON text. The result is trimmed and cut to error_said_limit characters.
    std::string said;
    if (error.is_string())
        said = error.get<std::string>();
    else if (auto message = error.find("message");
             error.is_object() && message != error.end() && message->is_string())
        said = message->get<std::string>();
    else
        said = json::write_compact(error);
    return text::truncate_chars(text::trim(said), error_said_limit);
}

// The data of an SSE error event: JSON with an error or a message, or plain text.
std::string error_text_of_data(std::string_view data)
{
    // An error member, if present and not null, takes precedence; otherwise the whole parsed value
    // is described.
    auto value = json::Sorted::parse(data, nullptr, false);
    if (value.is_discarded())
        return text::truncate_chars(text::trim(data), error_said_limit);
    if (value.is_object()) {
        if (auto error = value.find("error"); error != value.end() && !error->is_null())
            return error_text(*error);
    }
    return error_text(value);
}

std::string memory_section(const BrainState& state)
{
    // With no memories the section is left out entirely rather than sent as an empty heading.
    auto joined = recent_memories_text(state);
    if (joined.empty())
        return {};
    return "你记得关于用户的长期记忆：" + joined + "\n";
}

}

bool names_local_server(std::string_view base_url)
{
    return base_url.starts_with("http://127.0.0.1:9421/")
        || base_url.starts_with("http://localhost:9421/");
}

bool is_local_model_server(const BrainConfig& config)
{
    return config.provider == "local" || names_local_server(config.base_url);
}

std::string endpoint_key(const BrainConfig& config)
{
    // The local server is never sent a key, whatever is configured.
    return is_local_model_server(config) ? std::string() : config.api_key;
}

bool uses_ollama_native(const BrainConfig& config)
{
    // An explicit setting wins. Otherwise any base URL containing 11434 counts as native.
    if (config.ollama_native)
        return *config.ollama_native;
    return config.base_url.find("11434") != std::string::npos;
}

std::string endpoint_chat_url(std::string_view base_url, bool native)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    if (!native)
        return std::string(base_url) + "/chat/completions";
    if (base_url.ends_with("/v1"))
        base_url.remove_suffix(3);
    return std::string(base_url) + "/api/chat";
}

std::string endpoint_system_prompt(const BrainState& state, const ChatInput& input, bool local)
{
    std::string name(input.pet_name);
    // The local server gets a plain-text prompt with no metadata line to produce.
    if (local) {
        return "你是用户的Quillmoss“" + name + "”，你的名字只能是“" + name
            + "”。你温暖、活泼、会认真回答问题。只用简短自然的中文回答，通常一到两句。直接回答用户"
              "，不要复述、重复或改写用户刚说的话，"
              "不要扮演用户，不要输出“用户/助手”标签，不要输出 JSON "
              "或思考过程。不知道时坦诚说不知道。"
            + memory_section(state) + "/no_think";
    }
    // Other endpoints are told to write the reply text, then one metadata JSON line, and are given
    // the pet's mood and energy.
    std::string prompt;
    prompt += "你是用户的Quillmoss“" + name + "”，必须记住自己的名字是“" + name
        + "”。性格活泼粘人，中文回复，说话简短口语化（1-2 句）。\n";
    prompt += "输出格式（严格遵守）：先直接输出要对用户说的话（纯文本，不要 "
              "JSON、不要引号包裹）；说完后另起一行，输出一行元数据 JSON：\n";
    prompt += std::string(agent_brain::reply_metadata_line) + "\n";
    prompt += "emotion 必填且要符合内容；actions 至多 2 个、可省略；memory "
              "仅当用户透露了值得长期记住的事（名字、喜好、约定、重要日期等）时才填，平时省略。\n";
    prompt += memory_section(state) + "当前宠物状态：心情 " + agent_brain::one_decimal(input.mood)
        + "，能量 " + agent_brain::one_decimal(input.energy)
        + (input.woken ? "，刚被叫醒还有点迷糊" : "") + "。/no_think";
    return prompt;
}

json::Sorted endpoint_request_body(const BrainState& state, const ChatInput& input)
{
    const auto& config = state.config;
    bool local = is_local_model_server(config);
    bool native = uses_ollama_native(config);

    auto messages = json::Sorted::array();
    messages.push_back(
        { { "role", "system" }, { "content", endpoint_system_prompt(state, input, local) } });
    // For the local server only the newest entries are sent. For example, 11 stored entries give
    // first = 3, so entries 3 to 10 go out.
    auto first = local && state.history.size() > local_history_turns
        ? state.history.size() - local_history_turns
        : 0;
    for (auto i = first; i < state.history.size(); ++i)
        messages.push_back(state.history[i]);
    messages.push_back({ { "role", "user" }, { "content", std::string(input.text) } });

    // The 32-bit setting widened as it is: 0.7 goes out as 0.699999988079071.
    json::Sorted temperature = std::isfinite(config.temperature)
        ? json::Sorted(double(config.temperature))
        : json::Sorted(nullptr);
    // A non-finite temperature was made null above, because JSON has no number for it.
    json::Sorted body
        = { { "model", config.model }, { "messages", std::move(messages) }, { "stream", true } };
    // Native requests carry think, keep_alive -1 and the temperature inside options. The local
    // server gets fixed sampling values and ignores the configured temperature. Other endpoints
    // get the temperature at the top level.
    if (native) {
        body["think"] = config.think;
        body["keep_alive"] = -1;
        body["options"] = { { "temperature", temperature } };
    } else if (local) {
        body["temperature"] = 0.6;
        body["top_k"] = 20;
        body["top_p"] = 0.95;
        body["min_p"] = 0;
        body["presence_penalty"] = 1.5;
        body["repeat_penalty"] = 1.12;
        body["max_tokens"] = 256;
    } else {
        body["temperature"] = temperature;
    }
    return body;
}

std::string EndpointResponse::status_text() const
{
    // Formats through http::Response, so the status text reads the same as in other HTTP errors.
    http::Response response;
    response.status = status;
    response.reason = reason;
    return response.status_text();
}

namespace {

// Whether the text holds one of the words, in any case (curl's texts vary in theirs).
bool mentions(std::string_view text, std::initializer_list<std::string_view> words)
{
    auto lowered = lower(text);
    for (auto word : words) {
        if (lowered.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// "401 Unauthorized：{body}" as the refusal wrote it: the status and, from a JSON body, what the
// server said.
std::string refusal_summary(std::string_view rest)
{
    // Splits at the first full-width colon that refusal wrote. strtol reads the leading number, so
    // 429 Too Many Requests gives 429. For example, 404 Not Found followed by
    // {"error":{"message":"no model"}} gives the status, the 404 hint and the message in
    // full-width parentheses.
    auto separator = rest.find("：");
    auto status = std::string(rest.substr(0, separator));
    long code = std::strtol(status.c_str(), nullptr, 10);
    std::string summary = status;
    if (code == 401 || code == 403)
        summary += "：密钥不对或没有权限";
    else if (code == 404)
        summary += "：地址或模型名不对";
    else if (code == 429)
        summary += "：请求太多或额度用完了";
    else if (code >= 500)
        summary += "：端点自己出错了";
    // Without a colon there is no body to quote.
    if (separator == std::string_view::npos)
        return summary;
    auto body = json::Sorted::parse(
        rest.substr(separator + std::string_view("：").size()), nullptr, false);
    // An error member is preferred over a top-level message.
    if (body.is_object()) {
        if (auto error = body.find("error"); error != body.end() && !error->is_null())
            summary += "（" + error_text(*error) + "）";
        else if (auto message = body.find("message"); message != body.end() && message->is_string())
            summary += "（" + error_text(*message) + "）";
    }
    return summary;
}

}

std::string endpoint_failure_summary(std::string_view error)
{
    // Each prefix tested here is produced in this file. Connection failures are classified by
    // words in curl's message, and refusals are parsed again. Stream breaks are split by whether
    // they timed out, and any other text passes through. Every result is cut to
    // failure_summary_limit characters.
    auto after = [&](std::string_view prefix) { return error.substr(prefix.size()); };
    std::string summary;
    if (error.starts_with("连不上大脑端点（")) {
        if (mentions(error, { "timed out", "timeout" }))
            summary = "连不上端点：连接超时";
        else if (mentions(error, { "resolve" }))
            summary = "连不上端点：找不到这个主机";
        else if (mentions(error, { "refused", "couldn't connect", "failed to connect" }))
            summary = "连不上端点：这个地址上没有服务";
        else
            summary = "连不上端点";
    } else if (error.starts_with("端点返回错误：")) {
        summary = std::string(error);
    } else if (error.starts_with("端点返回 ")) {
        summary = refusal_summary(after("端点返回 "));
    } else if (error.starts_with("流中断：")) {
        summary = mentions(error, { "timed out", "timeout" }) ? "回复超时，没有说完"
                                                              : "回复说到一半断了";
    } else {
        summary = std::string(error);
    }
    return text::truncate_chars(summary, failure_summary_limit);
}

std::string without_key(std::string text, std::string_view key)
{
    // A key this short is no secret worth hiding, and hiding it would blank ordinary words.
    if (key.size() < 4)
        return text;
    // Each occurrence becomes ***. The next search starts three bytes later, just past the
    // replacement, so key abcd in abcdabcd gives ******.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

Result<EndpointResponse> post_brain_json(const std::string& url, const std::string& body,
    const std::string& key, const EndpointLimits& limits, const ChunkReader& reader)
{
    http::Request request { .url = url,
        .headers = { "Content-Type: application/json" },
        .connect = limits.connect,
        .total = limits.total };
    // Left out when the key is empty, which is how the local server gets no header.
    if (!key.empty())
        request.headers.push_back("Authorization: Bearer " + key);
    auto exchange = http::post_streamed(request, body, reader);
    auto& answer = exchange.response;
    EndpointResponse response { answer.status, std::move(answer.reason),
        std::move(answer.content_type), std::move(answer.body), exchange.stopped };
    // A transfer that completed, or that the reader stopped on purpose, returns the response as it
    // is. stopped tells callers that the body is partial.
    if (!exchange.failure || exchange.stopped)
        return response;
    const auto& why = exchange.failure->why;
    // No response at all is reported with the connection prefix that endpoint_failure_summary
    // classifies.
    if (exchange.failure->stage == http::Failure::Stage::NoResponse)
        return Error("连不上大脑端点（" + url + "）：" + why);
    // A 2xx answer that broke off mid-stream gets the stream prefix.
    if (response.success())
        return Error("流中断：" + why);
    // A refusal whose body broke off: what arrived is quoted.
    return response;
}

// The raw body is kept only until a reply line is recognised, so that finish can parse a whole
// non-stream answer. Past m_limit it is cleared and flagged. Complete lines are taken one by one,
// and an unfinished tail stays in m_buffer for the next chunk.
Result<void> ReplyStreamReader::feed(std::string_view chunk)
{
    if (m_cut)
        return ok();
    // A single chunk that would push the body past m_limit drops everything kept so far, not just
    // the chunk.
    if (m_reply_lines == 0 && !m_body_overflowed) {
        if (m_body.size() + chunk.size() > m_limit) {
            m_body.clear();
            m_body_overflowed = true;
        } else {
            m_body.append(chunk);
        }
    }
    m_buffer.append(chunk);
    std::size_t start = 0;
    for (auto end = m_buffer.find('\n', start); end != std::string::npos && !m_cut;
         end = m_buffer.find('\n', start)) {
        auto line = std::string_view(m_buffer).substr(start, end - start);
        start = end + 1;
        if (auto taken = take_line(line); taken.is_error()) {
            // On a line error, the lines already taken are removed before returning, so none is
            // read twice.
            m_buffer.erase(0, start);
            return taken;
        }
    }
    m_buffer.erase(0, start);
    // Once any reply line is seen, finish no longer needs the body copy.
    if (m_reply_lines > 0)
        m_body.clear();
    // A line that never ends is no reply line either, and a body that is no stream is no reply
    // past the limit: neither is read further.
    if (m_buffer.size() > m_limit || (m_reply_lines == 0 && m_body_overflowed)) {
        // The buffer is cleared when reading is cut, and the early return at the top ignores every
        // later chunk.
        m_buffer.clear();
        m_cut = true;
    }
    return ok();
}

// Called after the transfer. A stream that produced any reply line is done. Otherwise the kept
// body is tried as one JSON answer, and anything else becomes an error that names the content
// type.
Result<void> ReplyStreamReader::finish(std::string_view content_type)
{
    if (m_reply_lines > 0)
        return ok();
    if (!m_body_overflowed) {
        auto value = json::Sorted::parse(m_body, nullptr, false);
        if (!value.is_discarded() && value.is_object()) {
            if (auto error = value.find("error"); error != value.end() && !error->is_null())
                return Error("端点报错：" + error_text(*error));
            // Asked to stream, the server answered with one whole completion: OpenAI's form
            // (choices[0].message) or Ollama's (message).
            const json::Sorted* message = nullptr;
            if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()
                && !choices->empty() && (*choices)[0].is_object()) {
                if (auto found = (*choices)[0].find("message"); found != (*choices)[0].end())
                    message = &*found;
            } else if (auto found = value.find("message"); found != value.end()) {
                message = &*found;
            }
            if (message && message->is_object()) {
                if (auto content = message->find("content");
                    content != message->end() && content->is_string()) {
                    take_content(content->get_ref<const std::string&>());
                    return ok();
                }
            }
        }
    }
    // Only the media type before any parameters is named: text/html; charset=utf-8 gives
    // text/html.
    auto type = std::string(text::trim(content_type.substr(0, content_type.find(';'))));
    return Error(
        "端点的回答不是聊天回复（" + (type.empty() ? std::string("没有内容类型") : type) + "）");
}

void ReplyStreamReader::take_content(std::string_view content)
{
    // m_raw never grows past m_limit, because at most room bytes are ever appended, so this
    // subtraction cannot wrap. Content that does not fit is cut back so no UTF-8 character is
    // split, and cut stops further reading.
    auto room = m_limit - m_raw.size();
    if (content.size() > room) {
        content = text::without_split_end(content.substr(0, room));
        m_cut = true;
    }
    m_raw += content;
}

Result<void> ReplyStreamReader::take_line(std::string_view bytes)
{
    // Each line is repaired to valid UTF-8 and trimmed, so CR endings and blank separator lines
    // are ignored.
    auto decoded = text::to_valid_utf8(bytes);
    auto line = text::trim(decoded);
    if (line.empty())
        return ok();
    // In native mode every line is its own JSON object. Non-JSON lines are skipped; a message
    // object or a done key counts as a reply line.
    if (m_native) {
        auto value = json::Sorted::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            return ok();
        if (auto error = value.find("error"); error != value.end() && !error->is_null())
            return Error("Ollama 报错：" + error_text(*error));
        auto message = value.find("message");
        if (message != value.end() && message->is_object()) {
            ++m_reply_lines;
            if (auto content = message->find("content");
                content != message->end() && content->is_string())
                take_content(content->get_ref<const std::string&>());
        } else if (value.contains("done")) {
            ++m_reply_lines;
        }
        return ok();
    }
    // An event: line only records whether the next data line carries an error.
    if (line.starts_with("event:")) {
        m_error_event = text::trim(line.substr(6)) == "error";
        return ok();
    }
    if (!line.starts_with("data:"))
        return ok();
    auto data = text::trim(line.substr(5));
    // Reads the error flag and resets it, so it applies to one data line only.
    if (std::exchange(m_error_event, false))
        return Error("端点报错：" + error_text_of_data(data));
    return take_sse_data(data);
}

Result<void> ReplyStreamReader::take_sse_data(std::string_view data)
{
    // [DONE] counts as a reply line, so a stream with nothing else is not taken for a non-stream
    // body.
    if (data == "[DONE]") {
        ++m_reply_lines;
        return ok();
    }
    auto value = json::Sorted::parse(data, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return ok();
    if (auto error = value.find("error"); error != value.end() && !error->is_null())
        return Error("端点报错：" + error_text(*error));
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array())
        return ok();
    // Any object with a choices array counts, even with no delta content, so a stream of empty
    // deltas still ends cleanly in finish.
    ++m_reply_lines;
    if (choices->empty() || !(*choices)[0].is_object())
        return ok();
    const auto& choice = (*choices)[0];
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object())
        return ok();
    if (auto content = delta->find("content"); content != delta->end() && content->is_string())
        take_content(content->get_ref<const std::string&>());
    return ok();
}

Result<BrainReply> request_endpoint_reply(BrainState& state, const ChatInput& input,
    const VisibleTextSink& on_visible, std::chrono::milliseconds total)
{
    const bool local = is_local_model_server(state.config);
    const bool native = uses_ollama_native(state.config);
    const auto url = endpoint_chat_url(state.config.base_url, native);
    const auto key = endpoint_key(state.config);
    auto body = endpoint_request_body(state, input);
    // The connect timeout comes from the client settings; the total time comes from the caller's
    // share of the deadline.
    const EndpointLimits limits { state.client.connect_timeout, total };

    ReplyStreamReader stream(native);
    std::optional<Error> stream_error;
    std::string last_visible;
    // Reading stopped before the body ended: the reply is cut.
    bool cut = false;
    // Runs for each chunk; returning false stops the transfer. The visible text is recomputed from
    // all raw text so far and is sent only when it changes.
    ChunkReader reader = [&](std::string_view chunk) {
        if (auto fed = stream.feed(chunk); fed.is_error()) {
            stream_error = fed.release_error();
            return false;
        }
        auto visible = visible_stream_text(stream.raw_text());
        // More than a reply may say: what follows would not be shown.
        if (text::count_chars(visible) > reply_say_limit) {
            visible = text::truncate_chars(visible, reply_say_limit);
            cut = true;
        }
        if (!visible.empty() && visible != last_visible) {
            last_visible = visible;
            if (on_visible)
                on_visible(visible);
        }
        // Either cut stops reading: the visible text grew too long, or the reader hit its own
        // limit.
        cut = cut || stream.cut();
        return !cut;
    };

    // TRY returns connection and broken-stream errors at once.
    auto response = TRY(post_brain_json(url, json::write_compact(body), key, limits, reader));
    if (!response.success()) {
        // A non-native refusal is reported as it is. A native refusal is decoded as text to see
        // whether it concerns think.
        if (!native)
            return refusal(response);
        auto text = body_text(response);
        if (text.find("think") == std::string::npos)
            return Error("端点返回错误：" + text);
        // Models without a think mode refuse the key itself: ask once more without it.
        body.erase("think");
        response = TRY(post_brain_json(url, json::write_compact(body), key, limits, reader));
        if (!response.success())
            return refusal(response);
    }
    // Checked after the status, so a refusal is reported in preference to a line error from its
    // body.
    if (stream_error)
        return *stream_error;
    // Fails when no stream lines came and the body is not one whole completion either.
    TRY(stream.finish(response.content_type));

    auto reply = parse_reply_metadata(stream.raw_text());
    // A read that stopped early and still has no say text fails instead of returning an empty
    // reply. reply_read_limit >> 10 gives the limit in KB.
    if (cut && (!reply.say || text::trim(*reply.say).empty()))
        return Error("端点的回复超过 " + std::to_string(reply_read_limit >> 10)
            + " KB 还没有说到话，已停止读取");
    if (local) {
        reply.say = clean_reply_text(reply.say.value_or(""), input.text);
        if (!reply.emotion) {
            auto user = std::string(input.text);
            // Emotion is guessed from the user's words. Sadness words are checked first, so a line
            // holding both a sad and a happy word gives sad.
            if (user.find("难过") != std::string::npos || user.find("不开心") != std::string::npos)
                reply.emotion = "sad";
            else if (user.find("你好") != std::string::npos
                || user.find("谢谢") != std::string::npos || user.find("开心") != std::string::npos)
                reply.emotion = "happy";
            else
                reply.emotion = "idle";
        }
        // The small local model's memories are not kept.
        reply.memory.reset();
    }
    // Shortened with the cut flag, so a reply cut in the middle can be marked as such.
    reply = shorten_reply(std::move(reply), cut);
    // A model that said nothing answered all the same, but an empty turn in the history tells
    // the next request nothing (and some servers refuse one).
    if (reply.say && !text::trim(*reply.say).empty())
        append_history(state, input.text, reply);
    else if (reply.memory)
        add_memories(state, *reply.memory);
    return reply;
}

}
