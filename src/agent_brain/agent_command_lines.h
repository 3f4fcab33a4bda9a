#pragma once

// Every way the program runs an agent program as a brain, in one place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_brain {

struct AgentInvocation {
    // Without the program itself.
    std::vector<std::string> arguments;
    // Written to standard input, which is then closed; nothing means no input at all.
    std::optional<std::string> input;
};

// The chat-answer run of the program with this id; nothing for an id that is not supported.
std::optional<AgentInvocation> chat_invocation(
    std::string_view agent_id, const std::string& prompt);

// The installed-or-not probe: "<program> --version".
std::vector<std::string> version_probe_arguments();

}
