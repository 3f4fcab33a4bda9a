#pragma once

// The eight pet tools that agents call through `tools/call`.
//
// Threads: call_tool runs in the request's task on the runtime. The pet lock and the task-start
// lock are blocking mutexes taken one at a time and never across an await. A tool that changes
// the pet awaits its save, with no lock held. Events go out after the locks are released.

#include "mcp/mcp_server_state.h"
#include "mcp/rpc_outcome.h"
#include "support/file_saver.h"
#include "support/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// Longest task id a peer may report (it keys `task_starts` and goes to the pages).
inline constexpr std::size_t max_task_id_chars = 128;

// {content: [{text, type: "text"}], isError}.
json::Sorted text_result(std::string_view text, bool is_error = false);

// The eight tool definitions, in their order.
json::Sorted tool_definitions();

// Runs the tool named in `params` for this client. Unknown tools and bad arguments give an
// invalid-params error.
boost::asio::awaitable<RpcOutcome> call_tool(
    const json::Sorted& params, std::string client, McpServerState&);

// The token count of a report: `tokens`, `total_tokens`, `usage.total_tokens` or
// `usage.input_tokens` + `usage.output_tokens`, the first that yields one. Numbers are clamped
// to 64 bits before conversion and the sum saturates.
std::optional<std::uint64_t> extract_tokens(const json::Sorted& arguments);

// A finished task without a token count: 1000 + 1200 per started minute, 1000 to 100000.
std::uint64_t estimate_task_tokens(std::uint64_t seconds);

// Credits tokens to the pet and sends "pet-state", then the cost line when `announce`, then the
// daily warning when this credit crossed the threshold. For a client whose tokens the usage
// scanner counts from its logs nothing is credited: only the cost line of an exact count is said.
// Returns the save that holds the credit, nothing when there was none.
std::optional<SaveTicket> record_agent_usage(
    McpServerState&, std::string_view client, std::uint64_t tokens, bool estimated, bool announce);

}
