/*
 * Implements the pet tools that agents reach through tools/call. call_tool reads the tool name and
 * arguments and sends pet_memory_store to its own coroutine. Every other tool goes through
 * run_tool, whose ToolAnswer pairs the reply with an optional save ticket that once_saved awaits
 * before answering. Display-only tools emit a pet command to the shell and answer at once;
 * pet_notify, pet_task_progress and pet_usage also change the pet through its AppState and emit
 * "pet-state". Token counts are read from several argument shapes by extract_tokens and credited
 * by record_agent_usage, while the shared task_starts map lets a finished task without a count be
 * estimated from its duration.
 */
#include "mcp/pet_tools.h"

#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "petcore/agent_work.h"
#include "petcore/pet_view.h"
#include "platform/events.h"
#include "support/clock.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm::mcp {

namespace {

using json::Sorted;
using platform::Speaker;
namespace pbp = platform::pbp;

// The accepted values of each enumerated argument; one_of compares exactly, so case matters and
// "Happy" is refused.
constexpr std::array<std::string_view, 7> emotions { "idle", "happy", "sad", "excited", "thinking",
    "sleepy", "alert" };
constexpr std::array<std::string_view, 6> actions { "wave", "jump", "celebrate", "look_around",
    "sleep", "wake" };
constexpr std::array<std::string_view, 4> levels { "info", "success", "warn", "error" };
constexpr std::array<std::string_view, 4> statuses { "started", "progress", "done", "failed" };

// The same choices as the arrays above, joined by '|' for error texts and schema descriptions;
// nothing ties the two together, so they must be changed in step.
constexpr std::string_view emotion_choices = "idle|happy|sad|excited|thinking|sleepy|alert";
constexpr std::string_view action_choices = "wave|jump|celebrate|look_around|sleep|wake";

template<std::size_t N>
bool one_of(const std::array<std::string_view, N>& choices, std::string_view value)
{
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Missing or malformed arguments become a JSON-RPC invalid-params error rather than a tool result
// with isError set.
RpcError invalid(std::string message) { return { invalid_params, std::move(message) }; }

// A string member, or nothing when absent or of another type.
std::optional<std::string> string_arg(const Sorted& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Accepts any JSON number, integer or float, as a double; unlike count_of, a numeric string yields
// nothing here.
std::optional<double> number_arg(const Sorted& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

// The view borrows from `text`, so the optional must outlive every use of the result.
std::optional<std::string_view> view_of(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Property {description, type}, or {type} alone.
Sorted property(std::string_view type, std::string_view description = {})
{
    Sorted schema { { "type", std::string(type) } };
    if (!description.empty())
        schema["description"] = std::string(description);
    return schema;
}

// Builds {properties, required, type: "object"}, with the required names in the order given.
Sorted object_schema(Sorted properties, std::initializer_list<std::string_view> required)
{
    Sorted names = Sorted::array();
    for (auto name : required)
        names.push_back(std::string(name));
    return { { "properties", std::move(properties) }, { "required", std::move(names) },
        { "type", "object" } };
}

Sorted tool(std::string_view name, std::string_view description, Sorted schema)
{
    return { { "description", std::string(description) }, { "inputSchema", std::move(schema) },
        { "name", std::string(name) } };
}

// A JSON number that the program keeps as an unsigned count: rounded half away from zero and
// clamped first, since converting a double of 2^64 or more is undefined.
std::uint64_t clamp_to_count(double value)
{
    // 2^64 is exactly representable as a double, so the comparison catches every value that would
    // overflow. Examples: 2.5 rounds to 3, -0.4 rounds to -0 and gives 0, 1e20 gives the maximum.
    double rounded = std::round(value);
    if (rounded >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
}

// from_chars rejects a leading '+', so it is stripped first. The whole text must be consumed, so
// "12abc" and "" give nothing; "inf" or "nan" may parse and are rejected by count_of's finiteness
// check.
std::optional<double> decimal_number(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Examples traced: 7 gives 7, -3 gives nothing, 2.6 gives 3, "+1e3" gives 1000, "abc" gives
// nothing. A bool or null gives nothing, and a float or string that is zero or negative gives
// nothing.
std::optional<std::uint64_t> count_of(const Sorted& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0
            ? std::optional<std::uint64_t>(value.get<std::int64_t>())
            : std::nullopt;
    std::optional<double> number;
    if (value.is_number_float())
        number = value.get<double>();
    else if (value.is_string())
        number = decimal_number(value.get_ref<const std::string&>());
    if (!number || !std::isfinite(*number) || *number <= 0)
        return std::nullopt;
    return clamp_to_count(*number);
}

// A non-object or an absent key gives nothing, which lets extract_tokens fall through to its next
// spelling.
std::optional<std::uint64_t> count_at(const Sorted& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    return found == object.end() ? std::nullopt : count_of(*found);
}

// Clamps at the maximum instead of wrapping around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a
        ? std::numeric_limits<std::uint64_t>::max()
        : a + b;
}

// Only the first "{}" is replaced; a template without one comes back unchanged.
std::string replace_braces(std::string_view text_template, std::string_view value)
{
    std::string text(text_template);
    auto at = text.find("{}");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

// When the app has no shell, commands and lines are dropped and the tool still answers as usual.
void emit(McpServerState& state, const Sorted& command)
{
    if (state.app.shell)
        platform::emit_pet_command(*state.app.shell, command);
}

void say_line(McpServerState& state, std::string_view text, std::string_view emotion)
{
    if (state.app.shell)
        platform::say_line(*state.app.shell, text, emotion);
}

// What a tool answers, and the save that holds what it changed: the answer waits for it.
struct ToolAnswer {
    template<typename Outcome>
    requires std::is_constructible_v<RpcOutcome, Outcome> ToolAnswer(
        Outcome&& outcome, std::optional<SaveTicket> saved = std::nullopt)
        : outcome(std::forward<Outcome>(outcome))
        , saved(std::move(saved))
    {
    }

    RpcOutcome outcome;
    std::optional<SaveTicket> saved;
};

// An agent interaction or task report: the pet grows, then "pet-state".
std::optional<SaveTicket> record_task(McpServerState& state, std::string_view client, bool finished,
    std::optional<std::string_view> task_id, std::optional<std::string_view> title)
{
    // With no pet state registered, nothing is recorded and no save is awaited. change runs the
    // lambda on the pet and returns its result along with the save ticket; "pet-state" is emitted
    // after change returns.
    auto pet = state.app.states->try_get<petcore::AppState>();
    if (!pet)
        return std::nullopt;
    auto task = pet->change([&](petcore::PetCore& core) {
        return petcore::record_agent_task(core, client, finished, task_id, title);
    });
    petcore::emit_pet_state(state.app, task.result);
    return task.saved;
}

Sorted ok_result() { return text_result("ok"); }

// The same limit as the log scanner's: one report past it is refused before it does anything.
std::optional<RpcOutcome> refuse_past_token_limit(const Sorted& arguments)
{
    // Only a count strictly above the limit is refused. A report with no readable count passes
    // here and is left to its caller. The refusal is a tool result with isError, not an RPC error.
    auto tokens = extract_tokens(arguments);
    if (!tokens || *tokens <= petcore::token_report_limit)
        return std::nullopt;
    return text_result("没记上：一次上报的 tokens 最多 "
            + std::to_string(petcore::token_report_limit) + "，这么大的数不会是真实用量",
        true);
}

RpcOutcome pet_say(McpServerState& state, const Sorted& arguments)
{
    // A missing text is invalid params, but an unknown emotion is merely dropped and the line is
    // said without one; the text is cut to 500 characters.
    auto text = string_arg(arguments, "text");
    if (!text)
        return invalid("缺少 text");
    auto emotion = string_arg(arguments, "emotion");
    if (emotion && !one_of(emotions, *emotion))
        emotion.reset();
    emit(state, pbp::say(text::truncate_chars(*text, 500), view_of(emotion), Speaker::Agent));
    return ok_result();
}

RpcOutcome pet_emote(McpServerState& state, const Sorted& arguments)
{
    auto emotion = string_arg(arguments, "emotion");
    if (!emotion || !one_of(emotions, *emotion))
        return invalid("emotion 必须是 " + std::string(emotion_choices));
    // Intensity defaults to 0.7 when absent or not a number and is clamped into [0, 1]; for
    // example, 3 becomes 1.
    double intensity = std::clamp(number_arg(arguments, "intensity").value_or(0.7), 0.0, 1.0);
    emit(state, pbp::emote(*emotion, intensity));
    return ok_result();
}

RpcOutcome pet_act(McpServerState& state, const Sorted& arguments)
{
    auto action = string_arg(arguments, "action");
    if (!action || !one_of(actions, *action))
        return invalid("action 必须是 " + std::string(action_choices));
    emit(state, pbp::act(*action));
    return ok_result();
}

ToolAnswer pet_notify(McpServerState& state, const std::string& client, const Sorted& arguments)
{
    // The title is cut to 100 characters and the body to 200; a missing or unknown level falls
    // back to "info". Every notify also records an unfinished agent interaction for this client,
    // and the answer waits for that save.
    auto title = string_arg(arguments, "title");
    if (!title)
        return invalid("缺少 title");
    auto body = string_arg(arguments, "body");
    if (body)
        body = text::truncate_chars(*body, 200);
    auto level = string_arg(arguments, "level");
    if (!level || !one_of(levels, *level))
        level = "info";
    emit(state, pbp::notify(text::truncate_chars(*title, 100), view_of(body), *level));
    return { ok_result(), record_task(state, client, false, std::nullopt, std::nullopt) };
}

ToolAnswer pet_task_progress(
    McpServerState& state, const std::string& client, const Sorted& arguments)
{
    // All checks, including the token limit, run before anything is emitted or stored, so a
    // refused report changes nothing.
    auto task_id = string_arg(arguments, "task_id");
    if (!task_id)
        return invalid("缺少 task_id");
    auto status = string_arg(arguments, "status");
    if (!status || !one_of(statuses, *status))
        return invalid("status 必须是 started|progress|done|failed");
    if (text::count_chars(*task_id) > max_task_id_chars)
        return invalid("task_id 太长了（最多 " + std::to_string(max_task_id_chars) + " 个字符）");
    if (auto refused = refuse_past_token_limit(arguments))
        return *refused;
    auto title = string_arg(arguments, "title");
    auto detail = string_arg(arguments, "detail");
    auto progress = number_arg(arguments, "progress");
    if (progress)
        progress = std::clamp(*progress, 0.0, 1.0);
    emit(state, pbp::task_progress(*task_id, view_of(title), *status, progress, view_of(detail)));

    bool finished = *status == "done" || *status == "failed";
    std::optional<std::uint64_t> started_at;
    {
        // The key combines client and task id, so two agents that reuse a task id don't collide.
        // The clock is read before the lock is taken.
        auto key = client + ":" + *task_id;
        auto now = clock::now_or_zero();
        std::lock_guard lock(state.task_starts_mutex);
        auto& starts = state.task_starts;
        // A repeated "started" overwrites the earlier time. When the key is new and the map is
        // full, a linear scan evicts the entry with the earliest start. "progress" leaves the map
        // untouched.
        if (*status == "started") {
            if (!starts.contains(key) && starts.size() >= max_task_starts) {
                auto oldest = std::min_element(starts.begin(), starts.end(),
                    [](const auto& a, const auto& b) { return a.second < b.second; });
                starts.erase(oldest);
            }
            starts.insert_or_assign(std::move(key), now);
        } else if (finished) {
            // Finishing removes the entry and keeps its start for the estimate; a finish for an
            // unknown task leaves started_at empty.
            if (auto found = starts.find(key); found != starts.end()) {
                started_at = found->second;
                starts.erase(found);
            }
        }
    }

    // Only "done" is passed as finished, so "failed" is recorded like an unfinished interaction.
    auto saved
        = record_task(state, client, *status == "done", std::string_view(*task_id), view_of(title));

    // A later save holds everything the earlier one did.
    std::optional<SaveTicket> usage_saved;
    // An explicit count is credited as exact and announced only when the task finished. Without a
    // count, a finished task is estimated: an unknown start is taken as 60 s ago, which is 1
    // minute and 2200 tokens, while a 90 s task is 2 minutes and 3400 tokens.
    if (auto tokens = extract_tokens(arguments)) {
        usage_saved = record_agent_usage(state, client, *tokens, false, finished);
    } else if (finished) {
        auto now = clock::now_or_zero();
        auto start = started_at.value_or(now >= 60 ? now - 60 : 0);
        // At least one second, so even a clock that stepped back gives one started minute.
        auto seconds = std::max<std::uint64_t>(clock::seconds_between(start, now), 1);
        usage_saved = record_agent_usage(state, client, estimate_task_tokens(seconds), true, true);
    }
    return { ok_result(), usage_saved ? usage_saved : saved };
}

ToolAnswer pet_usage(McpServerState& state, const std::string& client, const Sorted& arguments)
{
    // Unlike pet_task_progress, a missing or unreadable count here is a tool error with isError,
    // not invalid params. The credit is exact and never announced.
    auto tokens = extract_tokens(arguments);
    if (!tokens)
        return { text_result("没记上：tokens 要是一个不小于 0 的数", true), std::nullopt };
    if (auto refused = refuse_past_token_limit(arguments))
        return { *refused, std::nullopt };
    return { ok_result(), record_agent_usage(state, client, *tokens, false, false) };
}

RpcOutcome pet_state(McpServerState& state)
{
    // Answers the text "null" when no pet state is registered; otherwise the view is built under
    // the pet lock and serialized afterwards.
    std::string text = "null";
    if (auto pet = state.app.states->try_get<petcore::AppState>()) {
        auto view = pet->with_locked(
            [](const petcore::PetCore& core) { return petcore::build_pet_view(core.pet); });
        text = json::write_compact(petcore::pet_view_to_value(view));
    }
    return text_result(text);
}

// The tool answers once its change is on disk; the request's coroutine waits for that without
// holding its io thread. A change that could not be saved lives in memory only and is lost if
// the program ends before a later save succeeds: the tool must not answer as if it were kept.
boost::asio::awaitable<RpcOutcome> once_saved(ToolAnswer answer)
{
    // Errors and tools with nothing to save answer at once. A failed save replaces a successful
    // result with an isError text, while the change itself stays in memory.
    if (!answer.saved || std::holds_alternative<RpcError>(answer.outcome))
        co_return std::move(answer.outcome);
    auto written = co_await answer.saved->written();
    if (!written.is_error())
        co_return std::move(answer.outcome);
    co_return text_result("宠物的状态没能保存（" + written.error().message()
            + "）：这次的变化只在内存里，程序退出前若一直存不上就会丢失。",
        true);
}

struct ToolCall {
    std::string name;
    Sorted arguments = Sorted::object();
};

// Tolerant reading: a non-object params, a non-string name or non-object arguments keep the
// defaults of an empty name and {}. An empty name then ends in run_tool's unknown-tool error.
ToolCall read_call(const Sorted& params)
{
    ToolCall call;
    if (params.is_object()) {
        if (auto found = params.find("name"); found != params.end() && found->is_string())
            call.name = found->get<std::string>();
        if (auto found = params.find("arguments"); found != params.end() && found->is_object())
            call.arguments = *found;
    }
    return call;
}

// Every tool but pet_memory_store runs without waiting; those that change the pet answer once
// the change is saved.
ToolAnswer run_tool(McpServerState& state, const std::string& client, const ToolCall& call)
{
    const auto& arguments = call.arguments;
    if (call.name == "pet_say")
        return { pet_say(state, arguments), std::nullopt };
    if (call.name == "pet_emote")
        return { pet_emote(state, arguments), std::nullopt };
    if (call.name == "pet_act")
        return { pet_act(state, arguments), std::nullopt };
    if (call.name == "pet_notify")
        return pet_notify(state, client, arguments);
    if (call.name == "pet_task_progress")
        return pet_task_progress(state, client, arguments);
    if (call.name == "pet_usage")
        return pet_usage(state, client, arguments);
    if (call.name == "pet_state")
        return { pet_state(state), std::nullopt };
    return { invalid("未知工具：" + call.name), std::nullopt };
}

RpcOutcome missing_content() { return invalid("缺少 content"); }

// A missing content is invalid params, while a memory that isn't ready, empty text after trimming,
// or an over-long text are tool errors with isError. Length is counted after trimming.
boost::asio::awaitable<RpcOutcome> pet_memory_store(McpServerState& state, const Sorted& arguments)
{
    auto content = string_arg(arguments, "content");
    if (!content)
        co_return missing_content();
    auto brain_state = state.app.states->try_get<brain::BrainState>();
    if (!brain_state)
        co_return text_result("没记住：宠物的记忆还没准备好", true);
    auto trimmed = std::string(text::trim(*content));
    if (trimmed.empty())
        co_return text_result("没记住：内容是空的", true);
    if (text::count_chars(trimmed) > brain::memory_max_chars)
        co_return text_result(
            "没记住：一条最多 " + std::to_string(brain::memory_max_chars) + " 个字", true);
    // The memories have their own brief lock: storing one never waits for a chat. With the text
    // checked above, nothing added means it was already known.
    auto stored = brain::store_memories(*brain_state, { trimmed });
    if (stored.save_failure)
        co_return text_result("记忆没能保存（" + *stored.save_failure
                + "）：这条只记在内存里，程序退出前若一直存不上就会丢失。",
            true);
    if (stored.added == 0)
        co_return text_result("早就记着啦");
    co_return text_result("已记住");
}

}

// For example, text_result("ok") gives {content: [{text: "ok", type: "text"}], isError: false}.
Sorted text_result(std::string_view text, bool is_error)
{
    Sorted item { { "text", std::string(text) }, { "type", "text" } };
    return { { "content", Sorted::array({ std::move(item) }) }, { "isError", is_error } };
}

Sorted tool_definitions()
{
    const std::string emotion_text = "情绪：" + std::string(emotion_choices);
    Sorted tools = Sorted::array();
    tools.push_back(tool("pet_say", "让Quillmoss说一句话（气泡显示），可附带情绪。",
        object_schema({ { "text", property("string", "要说的话，≤500 字") },
                          { "emotion", property("string", emotion_text) } },
            { "text" })));
    tools.push_back(tool("pet_emote", "切换宠物情绪表情。",
        object_schema({ { "emotion", property("string", emotion_text) },
                          { "intensity", property("number", "强度 0-1，默认 0.7") } },
            { "emotion" })));
    tools.push_back(tool("pet_act", "让宠物做一个动作。",
        object_schema({ { "action", property("string", "动作：" + std::string(action_choices)) } },
            { "action" })));
    tools.push_back(tool("pet_notify", "通过宠物向用户发通知（气泡展示，按级别配表情）。",
        object_schema({ { "title", property("string") }, { "body", property("string") },
                          { "level", property("string", "info|success|warn|error，默认 info") } },
            { "title" })));
    // Advertises number or string, matching count_of's parsing of decimal strings; pet_usage
    // advertises only a number, although extract_tokens accepts strings there too.
    Sorted tokens_property { { "description", "本任务消耗的 token 数；done/failed 时应提供" },
        { "type", Sorted::array({ "number", "string" }) } };
    tools.push_back(tool("pet_task_progress",
        "汇报任务进度：进行中显示忙碌，结束时庆祝或安慰。done/failed 时应带本任务总 "
        "tokens；未带时宠物会按时长记录为估算值。",
        object_schema(
            { { "task_id", property("string") },
                { "title", property("string", "任务名（展示用）") },
                { "status", property("string", "started|progress|done|failed") },
                { "progress", property("number", "0-1") }, { "detail", property("string") },
                { "tokens", std::move(tokens_property) } },
            { "task_id", "status" })));
    tools.push_back(tool("pet_usage",
        "上报 token 消耗（累计进今日用量；超过用户设定阈值时宠物会温柔提醒）。可周期性调用。",
        object_schema({ { "tokens", property("number", "本次消耗的 token 数") } }, { "tokens" })));
    tools.push_back(tool("pet_memory_store", "往宠物的长期记忆里写一条信息（≤500 字）。",
        object_schema({ { "content", property("string") } }, { "content" })));
    tools.push_back(tool("pet_state", "读取宠物当前状态（心情、能量、情绪、是否瞌睡）。",
        object_schema(Sorted::object(), {})));
    return tools;
}

boost::asio::awaitable<RpcOutcome> call_tool(
    const Sorted& params, std::string client, McpServerState& state)
{
    // `client` is taken by value because the coroutine suspends, and the copy stays alive across
    // awaits.
    auto call = read_call(params);
    if (call.name == "pet_memory_store")
        co_return co_await pet_memory_store(state, call.arguments);
    auto answer = run_tool(state, client, call);
    co_return co_await once_saved(std::move(answer));
}

// Examples: {usage: {input_tokens: 1200, output_tokens: 300}} gives 1500; {tokens: "abc",
// total_tokens: 50} gives 50, because the unreadable first spelling falls through. A zero
// input+output sum counts as no count.
std::optional<std::uint64_t> extract_tokens(const Sorted& arguments)
{
    if (auto count = count_at(arguments, "tokens"))
        return count;
    if (auto count = count_at(arguments, "total_tokens"))
        return count;
    if (!arguments.is_object())
        return std::nullopt;
    auto usage = arguments.find("usage");
    if (usage == arguments.end() || !usage->is_object())
        return std::nullopt;
    if (auto count = count_at(*usage, "total_tokens"))
        return count;
    auto sum = saturating_add(count_at(*usage, "input_tokens").value_or(0),
        count_at(*usage, "output_tokens").value_or(0));
    if (sum != 0)
        return sum;
    return std::nullopt;
}

std::uint64_t estimate_task_tokens(std::uint64_t seconds)
{
    // Capped before multiplying: past 83 minutes the estimate is the cap anyway.
    std::uint64_t minutes = std::min<std::uint64_t>(seconds / 60 + (seconds % 60 != 0), 100);
    return std::clamp<std::uint64_t>(1000 + 1200 * minutes, 1000, 100000);
}

std::optional<SaveTicket> record_agent_usage(McpServerState& state, std::string_view client,
    std::uint64_t tokens, bool estimated, bool announce)
{
    // The scanner credits this agent's tokens as its session logs grow: the same tokens reported
    // here, or a guess from the task's time, would count them twice.
    if (state.counted_from_logs && state.counted_from_logs(client)) {
        // Nothing is credited here. Only an exact count's cost line is said; an estimated one
        // stays silent.
        if (announce && !estimated)
            say_line(state, replace_braces("这活花了 {} token～", petcore::format_tokens(tokens)),
                "idle");
        return std::nullopt;
    }
    // The threshold callback is read before the pet lock is taken, since it must be called with no
    // lock held.
    std::uint64_t warn = state.token_warn ? state.token_warn() : 0;
    auto pet = state.app.states->try_get<petcore::AppState>();
    if (!pet)
        return std::nullopt;
    // The threshold goes into the credit so that the credit itself can tell whether it crossed it.
    // Events then follow in a fixed order: "pet-state", the cost line, and the warning.
    auto change = pet->change([&](petcore::PetCore& core) {
        return petcore::add_agent_tokens(core, client, tokens, warn, estimated);
    });
    const auto& credit = change.result;
    petcore::emit_pet_state(state.app, credit.view);
    if (announce) {
        auto line = estimated ? "这活没拿到精确用量，先记作约 {} token～" : "这活花了 {} token～";
        say_line(state, replace_braces(line, petcore::format_tokens(tokens)), "idle");
    }
    // The warning quotes today's total as it stands after this credit.
    if (credit.warned)
        say_line(state, petcore::daily_token_warning(credit.view.tokens_today), "alert");
    return change.saved;
}

}
