#pragma once

// What a JSON-RPC method answers: a result value or an error (code, message).

#include "support/json.h"

#include <string>
#include <variant>

namespace qm::mcp {

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

struct RpcError {
    int code { 0 };
    std::string message;
    bool operator==(const RpcError&) const = default;
};

using RpcOutcome = std::variant<json::Sorted, RpcError>;

}
