/*
 * Builds the one text prompt sent to an agent program for a single user message. It holds fixed
 * instructions, the metadata line format, the pet's mood and energy, its long-term memories, the
 * last turns of the conversation and finally the user's text. build_agent_prompt reads everything
 * from AgentPromptFacts and uses one_decimal to format the two numbers.
 */
#include "agent_brain/agent_prompt.h"

#include <cstdio>

namespace qm::agent_brain {

namespace {

// Cap on how many conversation turns are copied into the prompt; older turns are dropped.
constexpr std::size_t prompt_history_turns = 8;

}

std::string one_decimal(float value)
{
    char buffer[64];
    // %.1f rounds to one decimal, so 3.14159 prints as "3.1". The float is widened to double
    // because varargs need it.
    std::snprintf(buffer, sizeof buffer, "%.1f", double(value));
    return buffer;
}

std::string build_agent_prompt(const AgentPromptFacts& facts)
{
    std::string history;
    // Index of the first turn kept. With 11 turns, first is 3 and turns 3 to 10 are used; with 5
    // turns, first is 0 and all are used. The comparison keeps the unsigned subtraction from
    // wrapping.
    auto first = facts.history.size() > prompt_history_turns
        ? facts.history.size() - prompt_history_turns
        : 0;
    for (auto i = first; i < facts.history.size(); ++i) {
        if (!history.empty())
            history += '\n';
        history += facts.history[i].role + ": " + facts.history[i].content;
    }
    // An empty history gets a placeholder, so the section is never blank.
    if (history.empty())
        history = "暂无";

    std::string prompt;
    prompt += "你现在只充当“" + std::string(facts.pet_name)
        + "”Quillmoss的聊天大脑，不执行工具、不访问文件、不修改电脑。\n";
    prompt += "性格活泼、粘人、温暖；用中文简短口语回复，通常 1-2 句。\n";
    prompt += "先输出说话正文，再另起一行输出元数据 JSON：\n";
    prompt += std::string(reply_metadata_line) + "\n";
    prompt += "actions 最多 2 个；没有新长期记忆时省略 memory。\n";
    prompt += "宠物状态：心情 " + one_decimal(facts.mood) + "，能量 " + one_decimal(facts.energy)
        + (facts.woken ? "，刚睡醒" : "") + "。\n";
    prompt += "长期记忆："
        + (facts.recent_memories.empty() ? std::string("暂无") : std::string(facts.recent_memories))
        + "\n";
    prompt += "最近对话：\n";
    prompt += history + "\n";
    prompt += "用户：" + std::string(facts.user_text);
    return prompt;
}

}
