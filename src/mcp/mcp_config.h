#pragma once

// The MCP server settings, mcp.json in the data folder.
//
// Threads: any thread, no lock.

#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::mcp {

inline constexpr std::string_view mcp_config_file_name = "mcp.json";
inline constexpr std::uint16_t default_mcp_port = 9420;

// JSON keys in this order.
struct McpConfig {
    bool enabled { true };
    std::uint16_t port { default_mcp_port };
    // Bearer token every request must carry; empty means none. Never generated.
    std::string token;
    bool operator==(const McpConfig&) const = default;
};

// Each absent key takes its own default; other keys are ignored. Not an object, a duplicate key,
// a wrong type or a port outside 0 to 65535 make the text unreadable.
Result<McpConfig> parse_mcp_config(std::string_view text);
std::string serialize_mcp_config(const McpConfig&);

// The settings from mcp.json; all defaults when it is missing or unreadable. Never writes.
McpConfig read_mcp_config(const std::filesystem::path& data_folder);

// The start-up read: as read_mcp_config, and when the file does not exist it is created with the
// values in hand, readable by the user alone (0600). An existing file is never replaced, also
// when it cannot be read. A failed write is ignored.
McpConfig load_mcp_config(const std::filesystem::path& data_folder);

}
