#pragma once

// The prompt that turns an agent program into the pet's chat brain for one message.

#include <string>
#include <string_view>
#include <vector>

namespace qm::agent_brain {

struct PromptTurn {
    std::string role;
    std::string content;
};

struct AgentPromptFacts {
    std::string_view pet_name;
    float mood { 0.0f };
    float energy { 0.0f };
    // The pet was dozing when the message came in.
    bool woken { false };
    // The recent memories already joined with "；"; empty when there is none.
    std::string_view recent_memories;
    // The conversation so far, oldest first; only the last 8 turns are used.
    std::vector<PromptTurn> history;
    std::string_view user_text;
};

// The metadata line that both the agent prompt and the endpoint's system prompt ask for.
inline constexpr std::string_view reply_metadata_line
    = R"({"emotion":"idle|happy|sad|excited|thinking|sleepy|alert","actions":["wave|jump|celebrate|look_around|sleep|wake"],"memory":["值得长期记住的用户信息"]})";

// A number with one decimal, as the prompts show mood and energy.
std::string one_decimal(float value);

std::string build_agent_prompt(const AgentPromptFacts&);

}
