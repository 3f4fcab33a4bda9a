/*
 * Handles the JSON-RPC side of the MCP endpoint: it checks a message's shape, picks the protocol
 * version, routes the method and wraps the outcome in a reply envelope. ping, initialize and
 * tools/list are answered at once; only tools/call is handed to call_tool and awaited. reply_id
 * and rpc_envelope together build the reply. Session ids come from the wall clock plus a
 * process-wide atomic counter shared by every connection.
 */
#include "mcp/mcp_methods.h"

#include "mcp/pet_tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace qm::mcp {

namespace {

using json::Sorted;

constexpr std::string_view instructions
    = "这是用户的Quillmoss，你可以通过它与用户沟通状态。请主动使用：执行任何多步任务时，开始调用 "
      "pet_task_progress(status=started, title=任务名)，关键节点调用 status=progress（带 progress "
      "0-1），完成调用 "
      "status=done，失败调用 status=failed；任务的重要结果或需要用户注意的事用 pet_notify "
      "告知（level: "
      "info|success|warn|error）；了解到值得长期记住的用户信息（名字、喜好、约定、重要日期）用 "
      "pet_memory_store "
      "记录；每个任务结束时必须在 pet_task_progress(status=done|failed) 里带上本任务总 "
      "tokens；若客户端只能取得阶段用量，"
      "则用 pet_usage(tokens) 逐段上报。无法取得精确值时宠物会按任务时长明确标为估算；偶尔可用 "
      "pet_say "
      "简短友好地向用户搭话。说话都用中文、口语化、简短。";

// Relaxed ordering is enough here because the counter only has to keep ids apart when two sessions
// start in the same nanosecond.
std::atomic<std::uint64_t> session_counter { 0 };

Sorted initialize_result(const Sorted& body, const McpServerState& state)
{
    return {
        { "capabilities", { { "tools", Sorted::object() } } },
        { "instructions", std::string(instructions) },
        { "protocolVersion", negotiate_protocol_version(body) },
        { "serverInfo",
            { { "name", "quillmoss" }, { "pbp_version", 1 }, { "version", state.version } } },
    };
}

}

bool is_supported_protocol_version(std::string_view version)
{
    return std::find(
               supported_protocol_versions.begin(), supported_protocol_versions.end(), version)
        != supported_protocol_versions.end();
}

// Only this exact version allows batch arrays; every other version, supported or not, gets single
// messages only.
bool protocol_allows_batches(std::string_view version) { return version == "2025-03-26"; }

// A missing, non-object params or a non-string protocolVersion gives default_protocol_version. A
// string that is not in the supported list gives the list's first entry instead, so "1999-01-01"
// is answered with supported_protocol_versions.front().
std::string negotiate_protocol_version(const Sorted& body)
{
    if (!body.is_object())
        return std::string(default_protocol_version);
    auto params = body.find("params");
    if (params == body.end() || !params->is_object())
        return std::string(default_protocol_version);
    auto version = params->find("protocolVersion");
    if (version == params->end() || !version->is_string())
        return std::string(default_protocol_version);
    const auto& requested = version->get_ref<const std::string&>();
    return is_supported_protocol_version(requested)
        ? requested
        : std::string(supported_protocol_versions.front());
}

namespace {

bool valid_id(const Sorted& id) { return id.is_string() || id.is_number() || id.is_null(); }

}

// The checks run in order and the first failure's text is returned. An absent id passes, and an
// absent params passes too.
std::optional<std::string> invalid_request_reason(const Sorted& message)
{
    if (!message.is_object())
        return "invalid request: not an object";
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0")
        return "invalid request: \"jsonrpc\" must be \"2.0\"";
    if (auto id = message.find("id"); id != message.end() && !valid_id(*id))
        return "invalid request: the id must be a string, a number or null";
    if (auto method = message.find("method"); method == message.end() || !method->is_string())
        return "invalid request: the method must be a string";
    // A null is taken as no params: it asks for nothing, and some clients write it so.
    if (auto params = message.find("params"); params != message.end() && !params->is_object()
        && !params->is_array() && !params->is_null())
        return "invalid request: params must be an object or an array";
    return std::nullopt;
}

// An absent or ill-typed id becomes null, so even a reply to an unusable message still carries an
// "id" member.
Sorted reply_id(const Sorted& message)
{
    if (!message.is_object())
        return nullptr;
    auto id = message.find("id");
    return id != message.end() && valid_id(*id) ? *id : Sorted(nullptr);
}

// A non-object body or a non-string method yields "". Through answer_method that becomes "method
// not found: ".
std::string rpc_method(const Sorted& body)
{
    if (!body.is_object())
        return {};
    auto method = body.find("method");
    return method != body.end() && method->is_string() ? method->get<std::string>() : std::string();
}

namespace {

// Every method but tools/call answers at once.
RpcOutcome answer_method(const std::string& method, const Sorted& body, const McpServerState& state)
{
    if (method == "ping")
        return Sorted::object();
    if (method == "initialize")
        return initialize_result(body, state);
    if (method == "tools/list")
        return Sorted { { "tools", tool_definitions() } };
    return RpcError { method_not_found, "method not found: " + method };
}

}

// params is copied out of the body, or is null when absent, and the client name is moved in, so
// call_tool owns both across its await.
boost::asio::awaitable<RpcOutcome> dispatch_rpc(
    const Sorted& body, std::string client, McpServerState& state)
{
    auto method = rpc_method(body);
    if (method != "tools/call")
        co_return answer_method(method, body, state);
    Sorted params = nullptr;
    if (auto found = body.find("params"); found != body.end())
        params = *found;
    co_return co_await call_tool(params, std::move(client), state);
}

// A reply holds "error" or "result" but never both, and it always has "id" and "jsonrpc".
Sorted rpc_envelope(const Sorted& id, RpcOutcome outcome)
{
    Sorted envelope { { "id", id }, { "jsonrpc", "2.0" } };
    if (auto* error = std::get_if<RpcError>(&outcome))
        envelope["error"]
            = Sorted { { "code", error->code }, { "message", std::move(error->message) } };
    else
        envelope["result"] = std::move(std::get<Sorted>(outcome));
    return envelope;
}

// The format is "pet-<hex nanoseconds>-<decimal counter>". For example, nanos 0x1a with counter 3
// gives "pet-1a-3". A clock at or before the epoch gives 0. The longest id is 41 characters, so it
// fits the 64-byte buffer.
std::string new_session_id()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = since_epoch.count() > 0
        ? std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()
        : 0;
    auto counter = session_counter.fetch_add(1, std::memory_order_relaxed);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "pet-%llx-%llu", static_cast<unsigned long long>(nanos),
        static_cast<unsigned long long>(counter));
    return buffer;
}

}
