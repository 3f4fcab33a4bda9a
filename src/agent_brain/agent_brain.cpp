/*
 * Runs one detected agent program to answer a chat message and turns the process outcome into
 * either the answer text or an error that names the program by its label. run_agent_brain creates
 * the agent-work folder, takes the arguments and optional input from chat_invocation, and starts
 * the program there with its output capped. It then sorts the outcome in a fixed order: start and
 * write failures, a cut-short answer, a timeout, a failing exit, and finally the normal answer.
 */
#include "agent_brain/agent_brain.h"

#include "agent_brain/agent_command_lines.h"
#include "support/process.h"
#include "support/text.h"

#include <sstream>
#include <system_error>

namespace qm::agent_brain {

namespace {

// The system's text at the end of a process error ("cannot run codex: No such file or directory").
std::string system_text_of(const Error& error, std::string_view prefix)
{
    const auto& message = error.message();
    // The search starts after the prefix, so the separator is looked for only past it. With prefix
    // "cannot run ", "cannot run codex: No such file or directory" yields "No such file or
    // directory"; a message without the prefix or the ": " is returned whole.
    auto colon = message.find(": ", prefix.size());
    if (!message.starts_with(prefix) || colon == std::string::npos)
        return message;
    return message.substr(colon + 2);
}

// Picks the first non-blank line of standard error after repairing its UTF-8; blank or empty
// output gets the fixed fallback text.
std::string first_meaningful_line(std::string_view output)
{
    std::istringstream lines { text::to_valid_utf8(output) };
    for (std::string line; std::getline(lines, line);) {
        auto trimmed = text::trim(line);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return "未知错误";
}

}

std::filesystem::path agent_work_dir(const std::filesystem::path& data_dir)
{
    return data_dir / "agent-work";
}

Result<AgentAnswer> run_agent_brain(const std::filesystem::path& data_dir,
    const DetectedAgent& agent, const std::string& prompt, std::chrono::milliseconds deadline)
{
    auto work_dir = agent_work_dir(data_dir);
    std::error_code error;
    std::filesystem::create_directories(work_dir, error);
    if (error)
        return Error("创建 Agent 工作目录失败：" + error.message());

    auto invocation = chat_invocation(agent.id, prompt);
    if (!invocation)
        return Error("暂不支持 Agent 大脑：" + agent.id);

    Command command;
    // The path is either a found file or a bare name, which run looks up on the search path.
    command.argv.push_back(agent.path.string());
    for (auto& argument : invocation->arguments)
        command.argv.push_back(std::move(argument));
    command.cwd = work_dir;
    command.stdin_data = std::move(invocation->input);
    command.output_limit = agent_output_limit;
    command.stdout_overflow = OutputOverflow::EndChild;

    auto outcome = run(command, deadline);
    if (outcome.is_error()) {
        const auto& message = outcome.error().message();
        if (message.starts_with("cannot run "))
            return Error(
                "无法启动 " + agent.label + "：" + system_text_of(outcome.error(), "cannot run "));
        if (message.starts_with("cannot write the input of "))
            return Error("写入 " + agent.label + " 请求失败："
                + system_text_of(outcome.error(), "cannot write the input of "));
        return Error(agent.label + " 调用失败：" + system_text_of(outcome.error(), "waiting for "));
    }
    auto& result = outcome.value();
    // This is checked before timed_out and success because a child ended for overflow also exits
    // unsuccessfully. The limit can cut at any byte, so the split end is dropped before decoding.
    if (result.out_truncated) {
        // Ended for printing too much, not for failing: what it printed so far is its answer.
        auto answer
            = std::string(text::trim(text::to_valid_utf8(text::without_split_end(result.out))));
        if (answer.empty())
            return Error(agent.label + " 没有返回内容");
        return AgentAnswer { std::move(answer), true };
    }
    if (result.timed_out)
        return Error(agent.label + " 45 秒没有回应");
    if (!result.success())
        return Error(agent.label + " 返回失败：" + first_meaningful_line(result.err));

    auto answer = std::string(text::trim(text::to_valid_utf8(result.out)));
    if (answer.empty())
        return Error(agent.label + " 没有返回内容");
    return AgentAnswer { std::move(answer), false };
}

}
