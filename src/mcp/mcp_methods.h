#pragma once

// The JSON-RPC side of the endpoint: the four methods, the reply envelope and session ids.
//
// Threads: dispatch_rpc runs in the request's task on the runtime (see pet_tools.h for locks).

#include "mcp/mcp_server_state.h"
#include "mcp/rpc_outcome.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// The MCP protocol versions this server speaks, newest first. Every one of them is answered
// alike; they differ only in JSON-RPC batches (see below).
inline constexpr std::array<std::string_view, 4> supported_protocol_versions = {
    "2025-11-25",
    "2025-06-18",
    "2025-03-26",
    "2024-11-05",
};
// Answered to an "initialize" that names no version, and assumed for a request that carries no
// MCP-Protocol-Version header outside a session, as the transport says.
inline constexpr std::string_view default_protocol_version = "2025-03-26";

bool is_supported_protocol_version(std::string_view);
// Batches (a JSON array of messages) exist only in 2025-03-26: added there, removed in the next.
bool protocol_allows_batches(std::string_view version);
// What "initialize" answers: the requested version when supported, else the newest.
std::string negotiate_protocol_version(const json::Sorted& body);

// ping, initialize, tools/list and tools/call; any other method is "method not found".
boost::asio::awaitable<RpcOutcome> dispatch_rpc(
    const json::Sorted& body, std::string client, McpServerState&);

// Why a message is no JSON-RPC 2.0 request or notification, or nothing when it is one: an
// object whose "jsonrpc" is "2.0", whose method is a string, whose id (when it has one) is a
// string, a number or null, and whose params (when given) are an object or an array.
std::optional<std::string> invalid_request_reason(const json::Sorted& message);

// The id an invalid request is answered with: its own when it is of a valid kind, else null.
json::Sorted reply_id(const json::Sorted& message);

// The value of "method" when the body is an object and it is a string, else "".
std::string rpc_method(const json::Sorted& body);

// {error | result, id, jsonrpc: "2.0"}; `id` copied whatever its type.
json::Sorted rpc_envelope(const json::Sorted& id, RpcOutcome);

// "pet-{now in ns, lower-case hex}-{process-wide counter from 0}". Any thread.
std::string new_session_id();

}
