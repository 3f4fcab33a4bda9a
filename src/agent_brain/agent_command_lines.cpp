/*
 * Maps an agent id to the arguments and standard input of its one-shot chat run. Codex and Claude
 * Code read the prompt from standard input (Codex through the trailing "-"), while Hermes takes it
 * as an argument and gets no input; an unknown id yields nothing.
 */
#include "agent_brain/agent_command_lines.h"

namespace qm::agent_brain {

std::optional<AgentInvocation> chat_invocation(std::string_view agent_id, const std::string& prompt)
{
    if (agent_id == "codex") {
        return AgentInvocation { { "exec", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                                     "--sandbox", "read-only", "--skip-git-repo-check", "--color",
                                     "never", "-" },
            prompt };
    }
    if (agent_id == "claude-code") {
        // A real empty argument: "--tools" with an empty list turns every tool off.
        return AgentInvocation { { "-p", "--output-format", "text", "--tools", "" }, prompt };
    }
    if (agent_id == "hermes")
        return AgentInvocation { { "--oneshot", prompt, "--safe-mode", "--ignore-rules" },
            std::nullopt };
    return std::nullopt;
}

std::vector<std::string> version_probe_arguments() { return { "--version" }; }

}
