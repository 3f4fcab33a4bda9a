#pragma once

// The JSON-RPC side of the endpoint: the four methods, the reply envelope and session ids.
//
// Threads: dispatch_rpc runs in the request's task on the runtime (see pet_tools.h for locks).

#include "mcp/mcp_server_state.h"
#include "mcp/rpc_outcome.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qm::mcp {

inline constexpr std::string_view default_protocol_version = "2025-03-26";

// ping, initialize, tools/list and tools/call; any other method is "method not found".
boost::asio::awaitable<RpcOutcome> dispatch_rpc(const json::Sorted& body, std::string client, McpServerState&);

// The value of "method" when the body is an object and it is a string, else "".
std::string rpc_method(const json::Sorted& body);

// {error | result, id, jsonrpc: "2.0"}; `id` copied whatever its type.
json::Sorted rpc_envelope(const json::Sorted& id, const RpcOutcome&);

// "pet-{now in ns, lower-case hex}-{process-wide counter from 0}". Any thread.
std::string new_session_id();

}
