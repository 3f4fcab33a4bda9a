#pragma once

// The real agent programs, where they are installed (tests/mcp/agent_clis: npm install). They
// run offline: Codex reads the config.toml written by the connectors, and `claude mcp` edits and
// health-checks the entries in a temporary HOME.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::testing {

inline std::optional<std::filesystem::path> agent_cli(const std::string& name)
{
    for (const char* base : { std::getenv("QM_AGENT_CLIS"), std::getenv("QM_SOURCE_DIR") }) {
        if (!base)
            continue;
        for (auto candidate : { std::filesystem::path(base) / name,
                 std::filesystem::path(base) / "tests/mcp/agent_clis/node_modules/.bin" / name }) {
            if (std::filesystem::exists(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

}
