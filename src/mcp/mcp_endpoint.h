#pragma once

// The local MCP endpoint: HTTP on 127.0.0.1, one route "/mcp", JSON-RPC 2.0 over POST.
//
// Threads: the server runs on the runtime's io_context; each connection is a task of its own, so
// requests from different connections are handled concurrently. handle_mcp_request takes the
// agents lock only for short lookups and never across an await.

#include "mcp/connection_slots.h"
#include "mcp/mcp_server_state.h"
#include "platform/app_handle.h"
#include "support/json.h"
#include "support/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::mcp {

inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

struct HttpReply {
    unsigned status { 200 };
    // Empty for an empty reply without a Content-Type.
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A request to "/mcp" after the body rules: header values are present only when every byte is a
// tab or printable ASCII.
struct McpRequest {
    std::string method;
    std::optional<std::string> authorization;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
    // The raw query, after "?", not decoded.
    std::string query;
    // Nothing when the request had no Content-Type.
    std::optional<json::Sorted> body;
};

// Token, method, session and client name, the approval gate and the JSON-RPC reply.
boost::asio::awaitable<HttpReply> handle_mcp_request(McpServerState&, const McpRequest&);

// The client named by the first "client=" piece of the query, mapped to its display name; nothing
// when that piece is empty or there is none.
std::optional<std::string> query_client(std::string_view query);

// How many connections a server keeps open at most: a quarter of the open-files limit, at most
// 256, so that the rest of the program always has descriptors left. Past it a new connection
// pushes out the one that has waited longest for its request, or is closed when all are busy.
std::size_t default_connection_cap();

class McpServer : public std::enable_shared_from_this<McpServer> {
public:
    // Binds 127.0.0.1:port (0 picks a free port) with address reuse but never port sharing, and
    // listens. The error is the operating system's text.
    static Result<std::shared_ptr<McpServer>> bind(boost::asio::any_io_executor,
        std::shared_ptr<McpServerState>, std::uint16_t port,
        std::size_t max_connections = default_connection_cap());
    ~McpServer();

    std::uint16_t port() const { return m_port; }
    // Any thread.
    ConnectionSlots::Counts connection_counts() const;
    McpServerState& state() { return *m_state; }

    // Accepts connections until close(); each connection runs as its own task, and ends when it
    // sends no complete request in time (10 s for the first, 120 s for the next, 30 s for a body).
    // The task it returns keeps the server alive, however late it first runs.
    boost::asio::awaitable<void> serve();
    // Stops accepting; open connections end at their next read. Any thread.
    void close();

private:
    struct Listener;
    McpServer(std::unique_ptr<Listener>, std::shared_ptr<McpServerState>, std::uint16_t port);
    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<McpServer>);

    std::unique_ptr<Listener> m_listener;
    std::shared_ptr<McpServerState> m_state;
    std::uint16_t m_port { 0 };
};

// Told once where the endpoint listens ("http://127.0.0.1:{port}/mcp", the port bound when
// mcp.json asks for 0) or why it does not ("off in mcp.json", "not listening: {error}").
using EndpointStarted = std::function<void(std::string_view where)>;

// The server task of the program: binds, then serves for the rest of the process. A bind or
// listen failure prints "[mcp] 端口绑定失败 127.0.0.1:{port}: {error}" and ends the task.
boost::asio::awaitable<void> run_mcp_server(
    std::shared_ptr<McpServerState>, std::uint16_t port, EndpointStarted started = {});

// The set-up step: reads mcp.json (creating it when absent) and, when enabled, spawns the server
// on the runtime. `token_warn` and `counted_from_logs` go into the server's state.
void start_mcp_server(const AppHandle&, const std::filesystem::path& data_folder,
    std::string version, std::function<std::uint64_t()> token_warn, EndpointStarted started = {},
    std::function<bool(std::string_view client)> counted_from_logs = {});

}
