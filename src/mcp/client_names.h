#pragma once

// The names under which agent clients are approved: the ids the connectors put in the endpoint
// URL, and the cleaning of every name a peer declares for itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::mcp {

// Longest client name kept, in characters, after cleaning.
inline constexpr std::size_t max_client_name_chars = 64;

inline constexpr std::string_view unknown_client_name = "未知客户端";
inline constexpr std::string_view local_client_name = "local";

// "codex" -> "Codex", "claude-desktop" -> "Claude 桌面", ...; any other id unchanged.
std::string client_name_for_id(std::string_view id);

// A name as a peer declared it, made safe to keep and show: invalid UTF-8 replaced, control and
// format characters (bidi overrides, zero-width marks) removed, cut to max_client_name_chars.
std::string clean_client_name(std::string_view declared);

}
