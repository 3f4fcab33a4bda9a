#pragma once

// The MCP server settings, mcp.json in the data folder.
//
// Threads: any thread, no lock.

#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

inline constexpr std::string_view mcp_config_file_name = "mcp.json";
inline constexpr std::uint16_t default_mcp_port = 9420;

// JSON keys in this order.
struct McpConfig {
    bool enabled { true };
    std::uint16_t port { default_mcp_port };
    // Bearer token every request must carry; empty means none.
    std::string token;
    bool operator==(const McpConfig&) const = default;
};

// Each absent key takes its own default; other keys are ignored. Not an object, a duplicate key,
// a wrong type or a port outside 0 to 65535 make the text unreadable.
Result<McpConfig> parse_mcp_config(std::string_view text);
std::string serialize_mcp_config(const McpConfig&);

// 32 random bytes in lower-case hex.
std::string generate_mcp_token();

// The settings to run with when mcp.json is there but unreadable: never less protection than
// the file may have asked for. What a JSON object still says clearly is kept; `enabled` is off
// unless the file plainly leaves it on, and a token the file does not plainly give is a new one.
McpConfig protective_mcp_config(std::string_view unreadable_text);

struct StoredMcpConfig {
    McpConfig config;
    // The file has no "token" key: as for load_mcp_config, that is not "no token" (only an
    // explicit "token": "" is) but a token start-up makes, which is not known yet.
    bool token_to_be_made { false };
};

// The settings in mcp.json; nothing when it is missing or unreadable. Never writes.
std::optional<StoredMcpConfig> read_mcp_config(const std::filesystem::path& data_folder);

// The start-up read. A missing file is created with the defaults and a new token; a readable one
// without a "token" key gets a new token written into it. An unreadable one is moved aside
// ("mcp.json.unreadable-<time>"), said on standard error, and replaced by the protective settings
// this run uses. Files are written readable by the user alone (0600); a new one never over a file
// that appeared meanwhile. A failed write is ignored: the settings returned are the ones this run
// uses. An endpoint left open by an explicit empty token is said on standard error.
McpConfig load_mcp_config(const std::filesystem::path& data_folder);

}
