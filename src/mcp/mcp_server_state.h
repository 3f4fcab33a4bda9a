#pragma once

// What every request of one MCP server shares.

#include "mcp/mcp_config.h"
#include "platform/app_handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::mcp {

// Tasks started and never finished stay in `task_starts`; past this many the oldest start is
// forgotten.
inline constexpr std::size_t max_task_starts = 1024;

// Where this run's endpoint is, for the connectors: the settings it runs with (the token may be
// new, mcp.json may have been unreadable) and the port it bound, as mcp.json may say 0.
// Registered by the set-up step; `bound_port` is 0 until the server listens.
struct McpEndpointInfo {
    explicit McpEndpointInfo(McpConfig config)
        : config(std::move(config))
    {
    }
    const McpConfig config;
    std::atomic<std::uint16_t> bound_port { 0 };
};

struct McpServerState {
    McpServerState(AppHandle app, std::string token, std::string version)
        : app(app)
        , token(std::move(token))
        , version(std::move(version))
    {
    }

    const AppHandle app;
    // Empty means no authentication.
    const std::string token;
    // The program's version, as `serverInfo` tells it.
    const std::string version;
    // The daily token warning threshold of the display preferences (0 = off, also when unset).
    // Fixed before the server starts; called without any lock held.
    std::function<std::uint64_t()> token_warn;
    // Whether the usage scanner counts this client's tokens from its session logs: what it
    // reports then is not credited again, nor estimated (unset: no client). Fixed before the
    // server starts; called without any lock held.
    std::function<bool(std::string_view client)> counted_from_logs;

    // Start times (Unix seconds) of agent tasks, keyed "{client}:{task_id}".
    std::mutex task_starts_mutex;
    std::unordered_map<std::string, std::uint64_t> task_starts;
};

}
