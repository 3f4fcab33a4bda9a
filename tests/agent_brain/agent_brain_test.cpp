/*
 * Checks agent detection, the per-agent command lines, prompt text and agent runs against small
 * shell scripts written into a temporary home. AgentProgramsTest points PATH at one empty folder
 * and unsets four npm and nvm variables, so detect_agent_clis sees only the scripts a test writes,
 * then puts PATH and the variables that had values back. AgentRunTest installs a script as an
 * agent and calls run_agent_brain on it. Scripts record their arguments, input and working folder
 * in files named after `log`, which read_file reads back, to check what the run gave them.
 */
#include "agent_brain/agent_brain.h"
#include "agent_brain/agent_command_lines.h"
#include "agent_brain/agent_detection.h"
#include "agent_brain/agent_prompt.h"
#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::agent_brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes `body` under a shebang line and makes it runnable; an ASSERT here returns from this
// helper only, not from the calling test.
void write_script(const fs::path& path, const std::string& body)
{
    // Creates the nested folders that home locations such as .local/bin need.
    fs::create_directories(path.parent_path());
    ASSERT_FALSE(files::write_atomically(path, "#!/bin/sh\n" + body + "\n").is_error());
    // owner_all replaces every permission bit, so group and others get none; a test that wants a
    // file that cannot start drops the execute bit afterwards.
    fs::permissions(path, fs::perms::owner_all);
}

// Gives an empty string both on a read error and when the file is missing, so an expected "" also
// passes when the script never wrote the file.
std::string read_file(const fs::path& path)
{
    auto text = files::read_if_exists(path);
    return text.is_error() || !text.value() ? std::string() : *text.value();
}

// A temporary HOME, a stand-in for /usr/local/bin, and a PATH of one empty folder, so that no
// real agent program on this machine is found.
class AgentProgramsTest : public ::testing::Test {
protected:
    AgentProgramsTest()
    {
        // PATH is saved first and restored in the destructor, even when it was unset before (it is
        // then set to an empty value).
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "";
        // Each variable's value, or nullopt when unset, is kept before it is removed for the
        // test's duration.
        for (const char* name :
            { "NVM_BIN", "NVM_DIR", "NPM_CONFIG_PREFIX", "npm_config_prefix" }) {
            const char* value = std::getenv(name);
            m_saved_env.emplace_back(
                name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        fs::create_directories(path_dir);
        fs::create_directories(shared_dir);
        ::setenv("PATH", path_dir.c_str(), 1);
        places.home = home.path();
        places.shared_bin_dirs = { shared_dir };
        // Bounds each version probe, so a probe like "sleep 30" ends in two seconds instead of
        // thirty.
        places.probe_deadline = 2s;
    }
    // Only variables that had a value are set again; the others were already unset by the
    // constructor.
    ~AgentProgramsTest() override
    {
        ::setenv("PATH", m_saved_path.c_str(), 1);
        for (auto& [name, value] : m_saved_env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
        }
    }

    testing::TempHome home;
    // Initialised from `home`, so these members must stay declared after it.
    fs::path path_dir = home.path() / "path-bin";
    fs::path shared_dir = home.path() / "usr-local-bin";
    DetectionPlaces places;

private:
    std::string m_saved_path;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_env;
};

std::vector<std::string> ids(const std::vector<DetectedAgent>& agents)
{
    std::vector<std::string> result;
    for (const auto& agent : agents)
        result.push_back(agent.id);
    return result;
}

TEST_F(AgentProgramsTest, nothing_installed_gives_an_empty_list)
{
    EXPECT_TRUE(detect_agent_clis(places).empty());
}

TEST_F(AgentProgramsTest, a_shared_claude_is_found_under_its_id_and_label)
{
    write_script(shared_dir / "claude", "exit 0");
    auto found = detect_agent_clis(places);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (DetectedAgent { "claude-code", "Claude Code", shared_dir / "claude" }));
}

TEST_F(AgentProgramsTest, the_home_folder_wins_over_the_shared_folders)
{
    write_script(shared_dir / "codex", "exit 0");
    write_script(home.path() / ".local/bin/codex", "exit 0");
    auto found = detect_agent_clis(places);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, home.path() / ".local/bin/codex");
}

// A folder named codex and a link to a missing file are skipped; the link to a real script is kept
// under the link's own path, not its target's.
TEST_F(AgentProgramsTest, directories_and_dangling_links_are_skipped_but_links_to_files_are_taken)
{
    fs::create_directories(home.path() / ".local/bin/codex");
    fs::create_directories(home.path() / ".npm-global/bin");
    fs::create_symlink(home.path() / "missing", home.path() / ".npm-global/bin/codex");
    write_script(home.path() / "real-codex", "exit 0");
    fs::create_symlink(home.path() / "real-codex", shared_dir / "codex");
    auto found = detect_agent_clis(places);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, shared_dir / "codex");
}

// A program found only on PATH counts when its probe exits with status 0 within the deadline; a
// non-zero exit, a kill or a timeout leaves it out.
TEST_F(AgentProgramsTest, a_program_only_on_the_search_path_is_found_by_its_version_probe)
{
    struct Case {
        std::string probe;
        bool found;
    };
    // The probe reads no inherited input: one that reads until end of input still finishes.
    for (const auto& [probe, expected] : std::vector<Case> {
             { "exit 0", true },
             { "exit 1", false },
             { "kill -9 $$", false },
             { "/bin/cat >/dev/null; exit 0", true },
             { "/bin/sleep 30", false },
         }) {
        // Each case replaces the same script, so the cases do not depend on one another.
        write_script(path_dir / "hermes", probe);
        auto found = detect_agent_clis(places);
        if (expected) {
            ASSERT_EQ(found.size(), 1u) << probe;
            // A search-path match keeps the bare name "hermes" as its path rather than the folder
            // it was found in.
            EXPECT_EQ(found[0], (DetectedAgent { "hermes", "Hermes", "hermes" })) << probe;
        } else {
            EXPECT_TRUE(found.empty()) << probe;
        }
    }
}

TEST_F(AgentProgramsTest, on_the_search_path_only_a_file_that_can_start_is_found_wherever_it_is)
{
    // A probe that ran leaves its mark; a file that cannot start and a folder are passed over.
    auto mark = home.path() / "probed";
    write_script(path_dir / "hermes", "/usr/bin/touch '" + mark.string() + "'; exit 0");
    // Drops the execute bit, so the file can no longer start.
    fs::permissions(path_dir / "hermes", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(path_dir / "codex");
    EXPECT_TRUE(detect_agent_clis(places).empty());
    EXPECT_FALSE(fs::exists(mark));

    // Folders without the program, an empty entry (the working folder) among them, come first.
    auto later = home.path() / "later";
    write_script(later / "hermes", "/usr/bin/touch '" + mark.string() + "'; exit 0");
    ::setenv("PATH", (path_dir.string() + "::" + later.string()).c_str(), 1);
    ASSERT_EQ(detect_agent_clis(places).size(), 1u);
    EXPECT_TRUE(fs::exists(mark));
}

TEST_F(AgentProgramsTest, several_programs_come_in_the_fixed_order)
{
    write_script(home.path() / ".hermes/bin/hermes", "exit 0");
    write_script(shared_dir / "codex", "exit 0");
    // Codex comes before Hermes even though Hermes was written first and lives in a home folder.
    EXPECT_EQ(ids(detect_agent_clis(places)), (std::vector<std::string> { "codex", "hermes" }));
}

TEST_F(AgentProgramsTest, the_default_places_follow_npm_and_nvm_into_the_home_folder)
{
    write_script(home.path() / ".npm-packages/bin/claude", "exit 0");
    ASSERT_FALSE(
        files::write_atomically(home.path() / ".npmrc", "color=false\nprefix = ~/.npm-packages\n")
            .is_error());
    write_script(home.path() / ".nvm/versions/node/v20.11.1/bin/codex", "exit 0");
    fs::create_directories(home.path() / ".nvm/versions/node/v22.1.0/bin");
    fs::create_directories(home.path() / ".nvm/versions/node/v20.9.0/bin");
    ASSERT_FALSE(
        files::write_atomically(home.path() / ".nvm/alias/default", "lts/iron\n").is_error());
    // The default alias resolves through lts/iron to v20; v22.1.0 does not match it.
    ASSERT_FALSE(files::write_atomically(home.path() / ".nvm/alias/lts/iron", "v20\n").is_error());

    auto defaults = default_detection_places(home.path());
    defaults.probe_deadline = 2s;
    auto found = detect_agent_clis(defaults);
    ASSERT_EQ(found.size(), 2u);
    // Expects v20.11.1, the only folder holding codex, over v20.9.0, which a plain string
    // comparison would rank higher because '9' sorts after '1'.
    EXPECT_EQ(found[0].path, home.path() / ".nvm/versions/node/v20.11.1/bin/codex");
    EXPECT_EQ(found[1].path, home.path() / ".npm-packages/bin/claude");
    // The built-in shared list ends with /usr/local/bin.
    EXPECT_EQ(defaults.shared_bin_dirs.back(), fs::path("/usr/local/bin"));
}

// Codex and Claude Code take the prompt on standard input ("-" for Codex); Hermes takes it as an
// argument and gets no input; an unknown id gives no invocation.
TEST(AgentCommandLines, each_program_gets_its_exact_arguments_and_input)
{
    auto codex = chat_invocation("codex", "P");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->arguments,
        (std::vector<std::string> { "exec", "--ephemeral", "--ignore-user-config", "--ignore-rules",
            "--sandbox", "read-only", "--skip-git-repo-check", "--color", "never", "-" }));
    EXPECT_EQ(codex->input, "P");
    auto claude = chat_invocation("claude-code", "P");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->arguments,
        (std::vector<std::string> { "-p", "--output-format", "text", "--tools", "" }));
    EXPECT_EQ(claude->input, "P");
    auto hermes = chat_invocation("hermes", "P");
    ASSERT_TRUE(hermes);
    EXPECT_EQ(hermes->arguments,
        (std::vector<std::string> { "--oneshot", "P", "--safe-mode", "--ignore-rules" }));
    EXPECT_FALSE(hermes->input);
    EXPECT_FALSE(chat_invocation("gemini", "P"));
}

TEST(AgentPrompt, an_empty_conversation_reads_as_none_and_numbers_have_one_decimal)
{
    // Mood 0.84 prints as 0.8 and energy 0.26 as 0.3; an empty memory and an empty history print
    // the same placeholder.
    AgentPromptFacts facts { "团子", 0.84f, 0.26f, false, "", {}, "在吗" };
    EXPECT_EQ(build_agent_prompt(facts),
        "你现在只充当“团子”Quillmoss的聊天大脑，不执行工具、不访问文件、不修改电脑。\n"
        "性格活泼、粘人、温暖；用中文简短口语回复，通常 1-2 句。\n"
        "先输出说话正文，再另起一行输出元数据 JSON：\n"
        R"({"emotion":"idle|happy|sad|excited|thinking|sleepy|alert","actions":["wave|jump|celebrate|look_around|sleep|wake"],"memory":["值得长期记住的用户信息"]})"
        "\n"
        "actions 最多 2 个；没有新长期记忆时省略 memory。\n"
        "宠物状态：心情 0.8，能量 0.3。\n"
        "长期记忆：暂无\n"
        "最近对话：\n"
        "暂无\n"
        "用户：在吗");
}

TEST(AgentPrompt, a_woken_pet_with_a_long_conversation_shows_the_last_eight_turns)
{
    std::vector<PromptTurn> history;
    for (int i = 0; i < 10; ++i)
        history.push_back({ i % 2 ? "assistant" : "user", "m" + std::to_string(i) });
    AgentPromptFacts facts { "团子", 0.5f, 1.0f, true, "喜欢猫；爱喝茶", history, "" };
    auto prompt = build_agent_prompt(facts);
    EXPECT_NE(prompt.find("宠物状态：心情 0.5，能量 1.0，刚睡醒。\n长期记忆：喜欢猫；爱喝茶\n"),
        std::string::npos);
    EXPECT_NE(prompt.find("最近对话：\nuser: m2\nassistant: m3\n"), std::string::npos);
    EXPECT_EQ(prompt.find("m1\n"), std::string::npos);
    // An empty message still ends the prompt with the user label.
    EXPECT_TRUE(prompt.ends_with("assistant: m9\n用户："));
}

class AgentRunTest : public ::testing::Test {
protected:
    // Writes the script at home/bin/<id> and takes the label from agent_programs; an id it does
    // not list, such as gemini, is its own label.
    DetectedAgent install(const std::string& id, const std::string& body)
    {
        auto path = home.path() / "bin" / id;
        write_script(path, body);
        for (const auto& program : agent_programs) {
            if (program.id == id)
                return { id, std::string(program.label), path };
        }
        return { id, id, path };
    }

    testing::TempHome home;
    fs::path data_dir = home.data_folder();
    fs::path log = home.path() / "log";
};

TEST_F(AgentRunTest, codex_and_claude_read_the_prompt_from_input_in_the_work_folder)
{
    // Records one argument per line, the whole input and the working folder, then answers with a
    // speech line and a JSON line.
    const std::string record = "printf '%s\\n' \"$@\" > " + log.string() + ".args; /bin/cat > "
        + log.string() + ".in; /bin/pwd > " + log.string()
        + ".cwd; printf '你好呀～\\n{\"emotion\":\"happy\"}\\n'";
    auto codex = install("codex", record);
    auto answer = run_agent_brain(data_dir, codex, "提示词\n第二行", 5s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    // The last newline of the output is trimmed; the inner newline stays.
    EXPECT_EQ(answer.value().text, "你好呀～\n{\"emotion\":\"happy\"}");
    EXPECT_FALSE(answer.value().cut);
    EXPECT_EQ(read_file(log.string() + ".in"), "提示词\n第二行");
    EXPECT_EQ(read_file(log.string() + ".cwd"), (data_dir / "agent-work").string() + "\n");
    EXPECT_EQ(read_file(log.string() + ".args"),
        "exec\n--ephemeral\n--ignore-user-config\n--ignore-rules\n--sandbox\nread-only\n--skip-git-"
        "repo-check\n"
        "--color\nnever\n-\n");

    auto claude = install("claude-code", record);
    ASSERT_FALSE(run_agent_brain(data_dir, claude, "P", 5s).is_error());
    // The empty value after --tools shows as an empty line.
    EXPECT_EQ(read_file(log.string() + ".args"), "-p\n--output-format\ntext\n--tools\n\n");
    EXPECT_EQ(read_file(log.string() + ".in"), "P");
}

TEST_F(AgentRunTest, hermes_gets_the_prompt_as_an_argument_and_no_input)
{
    auto hermes = install("hermes",
        "printf '%s\\n' \"$@\" > " + log.string() + ".args; /bin/cat > " + log.string()
            + ".in; echo ok");
    auto answer = run_agent_brain(data_dir, hermes, "P", 5s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    EXPECT_EQ(answer.value().text, "ok");
    EXPECT_EQ(read_file(log.string() + ".args"), "--oneshot\nP\n--safe-mode\n--ignore-rules\n");
    EXPECT_EQ(read_file(log.string() + ".in"), "");
}

TEST_F(AgentRunTest, failures_give_the_texts_that_name_the_program)
{
    // Every case gets a 4 MiB prompt (4 << 20 = 4194304 bytes) and a 500 ms deadline, yet the
    // timeout message keeps its fixed 45-second text.
    struct Case {
        std::string script;
        std::string error;
    };
    for (const auto& [script, error] : std::vector<Case> {
             { "printf '  \\n\\t\\n'", "Codex 没有返回内容" },
             { "printf '\\n  error: not logged in  \\nthird\\n' >&2; exit 1",
                 "Codex 返回失败：error: not logged in" },
             { "exit 3", "Codex 返回失败：未知错误" },
             { "kill -9 $$", "Codex 返回失败：未知错误" },
             { "exec /bin/sleep 30", "Codex 45 秒没有回应" },
             // Ended for printing too much with nothing but blanks printed: still nothing.
             { "exec yes ' '", "Codex 没有返回内容" },
             // Never reads a prompt larger than any pipe: the deadline still ends the run.
             { "exec /bin/sleep 30 <&-", "Codex 45 秒没有回应" },
         }) {
        auto codex = install("codex", script);
        // A prompt this large cannot all sit in a pipe, so a script that never reads it would
        // block a writer that waits.
        auto answer = run_agent_brain(data_dir, codex, std::string(4 << 20, 'x'), 500ms);
        ASSERT_TRUE(answer.is_error()) << script;
        EXPECT_EQ(answer.error().message(), error) << script;
    }
}

TEST_F(AgentRunTest, a_flood_is_ended_at_the_limit_and_answers_with_what_came_before_it)
{
    // "好" is three bytes: 64 KiB ends inside one, which is left out rather than mangled.
    auto codex = install("codex", "exec yes 好好好");
    auto answer = run_agent_brain(data_dir, codex, "P", 20s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    EXPECT_TRUE(answer.value().cut);
    const auto& text = answer.value().text;
    // The answer ends within 16 bytes under the limit, because the partial three-byte character at
    // the cut is dropped.
    EXPECT_LE(text.size(), agent_output_limit);
    EXPECT_GT(text.size(), agent_output_limit - 16);
    EXPECT_TRUE(text.starts_with("好好好\n好好好\n"));
    EXPECT_TRUE(text.ends_with("好"));
    // Looks for the UTF-8 bytes of U+FFFD, which a lossy decoding would insert.
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
}

TEST_F(AgentRunTest, a_program_that_cannot_run_or_is_unknown_is_refused)
{
    // A missing program's message ends with the system's text for the failed start.
    DetectedAgent missing { "codex", "Codex", home.path() / "nowhere/codex" };
    auto answer = run_agent_brain(data_dir, missing, "P", 1s);
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "无法启动 Codex：No such file or directory");

    auto unknown = install("gemini", "echo hi");
    answer = run_agent_brain(data_dir, unknown, "P", 1s);
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "暂不支持 Agent 大脑：gemini");

    ASSERT_FALSE(files::write_atomically(home.path() / "a-file", "x").is_error());
    // A regular file passed as the data folder makes creating agent-work under it fail.
    answer = run_agent_brain(home.path() / "a-file", install("codex", "echo hi"), "P", 1s);
    ASSERT_TRUE(answer.is_error());
    EXPECT_TRUE(answer.error().message().starts_with("创建 Agent 工作目录失败："))
        << answer.error().message();
}

// True once the process no longer exists or is a zombie; the caller may find it between the kill
// and the reaping.
bool process_gone(pid_t pid)
{
    // kill with signal 0 only checks that the process exists.
    if (::kill(pid, 0) != 0)
        return true;
    // A killed process that nobody reaped yet is a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows ") " after the command name, and the name itself may hold ')',
    // hence the search from the end: "4321 (sleep) Z ..." gives 'Z'.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(AgentRunTest, a_grandchild_holding_the_output_is_killed_with_its_launcher)
{
    // A launcher that answers and leaves its worker behind, holding standard output.
    auto codex = install("codex", "/bin/sleep 30 & echo $! > " + log.string() + "; echo 在呢");
    auto answer = run_agent_brain(data_dir, codex, "P", 20s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    EXPECT_EQ(answer.value().text, "在呢");
    // The script wrote $!, the background worker's pid, into `log`.
    auto worker = std::atoi(read_file(log).c_str());
    ASSERT_GT(worker, 0);
    // Polls for at most 100 × 50 ms = 5 s, because the worker can outlive the answer briefly.
    for (int i = 0; i < 100 && !process_gone(worker); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(process_gone(worker));

    // A worker that left the group (setsid) goes too.
    codex = install("codex", "setsid /bin/sleep 30 & echo $! > " + log.string() + "; echo 在呢");
    answer = run_agent_brain(data_dir, codex, "P", 20s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    worker = std::atoi(read_file(log).c_str());
    ASSERT_GT(worker, 0);
    for (int i = 0; i < 100 && !process_gone(worker); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(process_gone(worker));

    // A chatty log on standard error is drained, not a reason to stop.
    codex = install("codex", "head -c 3000000 /dev/zero >&2; echo 在呢");
    answer = run_agent_brain(data_dir, codex, "P", 20s);
    ASSERT_FALSE(answer.is_error()) << answer.error().message();
    EXPECT_EQ(answer.value().text, "在呢");

    // A launcher that hangs waiting for its worker: the whole group goes at the deadline.
    codex = install("codex", "/bin/sleep 30 & echo $! > " + log.string() + "; wait");
    answer = run_agent_brain(data_dir, codex, "P", 500ms);
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "Codex 45 秒没有回应");
    worker = std::atoi(read_file(log).c_str());
    for (int i = 0; i < 100 && !process_gone(worker); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(process_gone(worker));
}

}
}
