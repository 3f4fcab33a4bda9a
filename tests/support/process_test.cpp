/*
 * Tests qm::run, which starts a command under a deadline and returns an Outcome: how the child
 * ended, its captured output and whether that output was cut. It also tests qm::Child, a
 * long-lived child that is spawned, polled, waited on, killed or dropped. Helpers write shell
 * scripts into a temporary home, wrap run so that a failed start becomes a test failure, and poll
 * the process table to see whether a pid stayed behind. Many scripts start a background sleeper
 * and print its pid first, so the test can check that the sleeper ends with the child. Tests that
 * change process-wide state, such as standard descriptors or the environment, restore it right
 * after their runs.
 */
#include "support/process.h"

#include "common/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Only bounds a hang; no test depends on how fast a child runs.
constexpr auto hang_bound = 60s;

// Each instance owns a fresh TempHome. Writing a script under a name already used overwrites the
// old one, which the case loop below relies on when it reuses "case.sh".
class Scripts {
public:
    // Prefixes a /bin/sh shebang and a trailing newline, then sets mode 0755 so the file can be
    // run directly as argv[0]. Returns the full path for use in argv.
    std::string write(const std::string& name, const std::string& body)
    {
        auto path = m_home.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    const std::filesystem::path& folder() const { return m_home.path(); }

private:
    qm::testing::TempHome m_home;
};

// A failed start is reported as a non-fatal failure and gives a default Outcome, so the caller's
// own expectations then fail instead of the test aborting.
qm::Outcome run_ok(const qm::Command& command, std::chrono::milliseconds deadline = hang_bound)
{
    auto outcome = qm::run(command, deadline);
    if (outcome.is_error())
        ADD_FAILURE() << outcome.error().message();
    return outcome.is_error() ? qm::Outcome {} : outcome.release_value();
}

// A file that cannot be opened yields an empty string, because inserting an unopened buffer
// extracts nothing.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gone, or dead and waiting for init to reap it.
bool process_ends(pid_t pid)
{
    // Polls every 10 ms until hang_bound. kill with signal 0 only probes the pid, and ESRCH means
    // no such process is left.
    for (auto waited = 0ms; waited < hang_bound; waited += 10ms) {
        if (::kill(pid, 0) == -1 && errno == ESRCH)
            return true;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name in parentheses, and that name may hold spaces
        // or ')', so the search uses the last ')'. The letter sits two characters after it, past
        // one space: in "1234 (sleep) Z 1 ..." it is the 'Z'.
        auto state = stat.rfind(')');
        if (state != std::string::npos && stat.size() > state + 2 && stat[state + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs a script that starts a sleeper, prints its pid and waits, until a run is cut at its
// deadline after the pid is out. On a loaded machine the shell may not get that far before a
// short deadline: each such run is tried again with twice the time.
qm::Outcome run_killed_after_pid(const std::string& script)
{
    qm::Outcome outcome;
    // Deadlines go 300, 600, 1200 ms and so on while under 60 s, which ends at 38400 ms after
    // eight tries. An empty out means the shell was cut before it echoed the pid. If every try
    // stays empty, the last outcome is returned anyway, and the callers assert on that.
    for (auto deadline = 300ms; deadline < hang_bound; deadline *= 2) {
        outcome = run_ok({ .argv = { script } }, deadline);
        if (!outcome.out.empty())
            break;
    }
    return outcome;
}

pid_t first_line_pid(const std::string& out)
{
    // Parses the text before the first newline, or the whole text if there is none. std::stol
    // throws when that text does not start with a number.
    return pid_t(std::stol(out.substr(0, out.find('\n'))));
}

}

TEST(Process, captures_output_and_reports_how_the_child_ended)
{
    Scripts scripts;
    // An empty exit_code means the child ended by a signal. success() is expected only for exit
    // code 0.
    struct Case {
        std::string body;
        std::optional<int> exit_code;
        std::optional<int> signal;
        std::string out, err;
    };
    // The third script sends TERM to its own shell, so it reports a signal and no exit code. The
    // line it printed before the signal is still captured.
    std::vector<Case> cases = {
        { "echo out; echo err >&2; exit 3", 3, {}, "out\n", "err\n" },
        { "printf 'no newline'", 0, {}, "no newline", "" },
        { "echo before; kill -TERM $$", {}, SIGTERM, "before\n", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto outcome = run_ok({ .argv = { scripts.write("case.sh", c.body) } });
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.signal, c.signal);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.success(), c.exit_code == 0);
    }
}

TEST(Process, input_reaches_the_child_and_dev_null_is_the_default)
{
    Scripts scripts;
    auto cat = run_ok({ .argv = { "cat" }, .stdin_data = "hello\nworld" });
    EXPECT_EQ(cat.out, "hello\nworld");
    EXPECT_TRUE(cat.success());

    // Without stdin_data, the child's descriptor 0 links to /dev/null.
    auto no_input = run_ok({ .argv = { "readlink", "/proc/self/fd/0" } });
    EXPECT_EQ(no_input.out, "/dev/null\n");

    // Both directions larger than a pipe buffer: the runner must write and read at once.
    std::string big(3 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 100)
        big[i] = '\n';
    // 3 << 20 is 3145728 bytes. output_limit is set to that size so the echoed input is kept
    // whole, and the 2000000 bytes on stderr fit under it too.
    auto echo
        = run_ok({ .argv = { scripts.write("echo.sh", "cat; cat /dev/zero | head -c 2000000 >&2") },
            .stdin_data = big,
            .output_limit = big.size() });
    EXPECT_EQ(echo.out, big);
    EXPECT_EQ(echo.err.size(), 2000000u);

    // A child that never reads its input: the closed pipe is no error and no SIGPIPE.
    auto ignores
        = run_ok({ .argv = { scripts.write("ignore.sh", "echo fine") }, .stdin_data = big });
    EXPECT_EQ(ignores.out, "fine\n");
    EXPECT_TRUE(ignores.success());
}

TEST(Process, works_while_our_own_standard_descriptors_are_closed)
{
    // Closes this process's descriptors 0 and 1 for two runs. New descriptors take the lowest free
    // numbers, so the runner's own pipes may land on 0 and 1, and the child must still get the
    // right ones.
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ::close(0);
    ::close(1);
    auto cat = qm::run({ .argv = { "cat" }, .stdin_data = "piped" }, hang_bound);
    auto no_input = qm::run({ .argv = { "readlink", "/proc/self/fd/0" } }, hang_bound);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    // Results are checked only after the restore, so that gtest writes to a real stdout again.
    ASSERT_FALSE(cat.is_error()) << cat.error().message();
    EXPECT_EQ(cat.value().out, "piped");
    ASSERT_FALSE(no_input.is_error()) << no_input.error().message();
    EXPECT_EQ(no_input.value().out, "/dev/null\n");
}

TEST(Process, runs_in_the_given_folder_with_the_given_environment)
{
    Scripts scripts;
    auto folder = scripts.folder() / "work";
    std::filesystem::create_directory(folder);
    ::setenv("QM_PROCESS_TEST_KEPT", "inherited", 1);
    auto outcome = run_ok({ .argv
        = { scripts.write("env.sh", R"(pwd; echo "$QM_PROCESS_TEST_VAR $QM_PROCESS_TEST_KEPT")") },
        .cwd = folder,
        .env_overrides = { { "QM_PROCESS_TEST_VAR", "overridden" } } });
    ::unsetenv("QM_PROCESS_TEST_KEPT");
    EXPECT_EQ(outcome.out, folder.string() + "\noverridden inherited\n");

    // Discard drops stdout alone; stderr is still captured.
    auto discarded = run_ok({ .argv = { scripts.write("loud.sh", "echo out; echo err >&2") },
        .stdout_mode = qm::OutputMode::Discard });
    EXPECT_EQ(discarded.out, "");
    EXPECT_EQ(discarded.err, "err\n");
}

TEST(Process, a_program_that_cannot_start_is_an_error_with_the_system_text)
{
    Scripts scripts;
    auto not_executable = scripts.folder() / "plain.txt";
    std::ofstream(not_executable) << "text";
    struct Case {
        qm::Command command;
        std::string message;
    };
    // Messages read "cannot run <argv[0]>: " followed by the system's text. The missing working
    // folder is named in its message, and an empty argv fails before anything starts.
    std::vector<Case> cases = {
        { { .argv = { "quillmoss-no-such-program" } },
            "cannot run quillmoss-no-such-program: No such file or directory" },
        { { .argv = { not_executable.string() } },
            "cannot run " + not_executable.string() + ": Permission denied" },
        { { .argv = { "true" }, .cwd = scripts.folder() / "missing" },
            "cannot run true: working folder " + (scripts.folder() / "missing").string()
                + ": No such file or directory" },
        { { .argv = {} }, "cannot run a command without a program" },
    };
    for (const auto& c : cases) {
        auto outcome = qm::run(c.command, hang_bound);
        ASSERT_TRUE(outcome.is_error()) << c.message;
        EXPECT_EQ(outcome.error().message(), c.message);
    }
}

TEST(Process, the_deadline_kills_the_whole_group)
{
    Scripts scripts;
    // The sleeper started with & stays in the script's process group. Killing at the deadline
    // therefore reaches it too, and its echoed pid is checked to end.
    auto outcome = run_killed_after_pid(scripts.write("slow.sh", "sleep 1000 & echo $!; wait"));
    EXPECT_TRUE(outcome.timed_out);
    // The outcome shows the shell ended by SIGKILL, with timed_out set and success false.
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_FALSE(outcome.success());
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_TRUE(process_ends(first_line_pid(outcome.out)));
}

TEST(Process, a_grandchild_holding_the_output_pipe_is_killed_when_the_child_exits)
{
    Scripts scripts;
    // The script exits at once while its background sleeper still holds the output pipe open. The
    // run returns without a timeout, and the sleeper is still expected to end.
    auto outcome
        = run_ok({ .argv = { scripts.write("background.sh", "sleep 1000 & echo $!; echo hi") } });
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.success());
    EXPECT_THAT(outcome.out, HasSubstr("\nhi\n"));
    EXPECT_TRUE(process_ends(first_line_pid(outcome.out)));

    // One that left the group (setsid) is ended with the child all the same, and so is what it
    // started in its own session.
    auto escaped = run_ok(
        { .argv = { scripts.write("escape.sh",
              "setsid sh -c 'sleep 1000 & echo $! > \"$0\"; exec sleep 1000' \"$0.left\" &\n"
              "echo $!\n"
              "while [ ! -s \"$0.left\" ]; do sleep 0.01; done; echo hi") } });
    // The setsid shell gets "$0.left" as its $0. It writes its own background sleeper's pid there
    // and then execs another sleeper. The script echoes the pid of the backgrounded setsid command
    // and exits only once that file is non-empty, so both processes exist when the child ends.
    ASSERT_FALSE(escaped.out.empty());
    EXPECT_FALSE(escaped.timed_out);
    EXPECT_TRUE(escaped.success());
    EXPECT_THAT(escaped.out, HasSubstr("\nhi\n"));
    EXPECT_TRUE(process_ends(first_line_pid(escaped.out)));
    // The file holds the pid that the shell in the new session started in the background.
    EXPECT_TRUE(process_ends(first_line_pid(read_file(scripts.folder() / "escape.sh.left"))));
}

TEST(Process, an_escaped_descendant_ends_with_a_child_killed_at_its_deadline)
{
    Scripts scripts;
    // wait keeps the shell alive until the deadline, while the setsid sleeper sits outside its
    // group.
    auto outcome
        = run_killed_after_pid(scripts.write("hang.sh", "setsid sleep 1000 & echo $!; wait"));
    EXPECT_TRUE(outcome.timed_out);
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_TRUE(process_ends(first_line_pid(outcome.out)));
}

TEST(Process, a_flood_of_output_keeps_only_the_limit_and_can_end_the_child)
{
    Scripts scripts;
    // 64 << 10 is 65536 bytes.
    constexpr std::size_t limit = 64 << 10;
    // Without an end the flood would run until the deadline.
    auto ended = run_ok({ .argv = { "yes", "flood" },
        .output_limit = limit,
        .stdout_overflow = qm::OutputOverflow::EndChild });
    // With EndChild, reaching the limit kills the child. The outcome therefore reports SIGKILL
    // without a timeout, and out is cut to exactly 65536 bytes.
    EXPECT_FALSE(ended.timed_out);
    EXPECT_TRUE(ended.out_truncated);
    EXPECT_EQ(ended.out.size(), limit);
    EXPECT_EQ(ended.signal, SIGKILL);

    // Drained: the child is not blocked on a full pipe and finishes as it likes.
    auto drained = run_ok({ .argv = { scripts.write("chatty.sh",
                                "head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2; "
                                "echo done >&2; exit 4") },
        .output_limit = limit });
    // Under the default overflow, the child writes 5000000 bytes to stdout and 3000000 to stderr,
    // and each stream is cut to 65536 bytes. The trailing "done" on stderr lies past the limit,
    // yet exit code 4 still arrives.
    EXPECT_TRUE(drained.out_truncated);
    EXPECT_TRUE(drained.err_truncated);
    // head -c from /dev/zero writes NUL bytes.
    EXPECT_EQ(drained.out, std::string(limit, '\0'));
    EXPECT_EQ(drained.err.size(), limit);
    EXPECT_EQ(drained.exit_code, 4);

    auto quiet = run_ok({ .argv = { "echo", "short" }, .output_limit = limit });
    EXPECT_FALSE(quiet.out_truncated);
    EXPECT_EQ(quiet.out, "short\n");
}

TEST(Process, every_child_carries_a_tree_tag_of_its_own)
{
    // The override tries to set the tree variable itself, but the child sees a tag that starts
    // with this process's pid and a dash. So the forged value does not reach it.
    auto read_tag = [] {
        return run_ok(
            { .argv = { "printenv", std::string(qm::process_tree_variable) },
                .env_overrides = { { std::string(qm::process_tree_variable), "forged" } } })
            .out;
    };
    auto first = read_tag();
    auto second = read_tag();
    EXPECT_THAT(first, testing::StartsWith(std::to_string(::getpid()) + "-"));
    // Two runs in a row get different tags.
    EXPECT_NE(first, second);
}

TEST(Process, the_child_gets_no_descriptor_beyond_the_standard_three)
{
    // Neither close-on-exec: as Asio's sockets are not.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 also leaves close-on-exec unset, so descriptor 100 would reach ls unless the runner
    // closes it.
    ASSERT_EQ(::dup2(leaked, 100), 100);
    auto outcome = run_ok({ .argv = { "ls", "/proc/self/fd" } });
    ::close(leaked);
    ::close(100);
    // ls itself holds the folder it lists open, on the lowest free number.
    EXPECT_EQ(outcome.out, "0\n1\n2\n3\n");
}

TEST(Process, the_child_leads_its_own_process_group)
{
    Scripts scripts;
    // The script reads its own stat line. After set --, $1 is the pid and $5 the process group,
    // since the fields run pid, name, state, parent, group.
    auto outcome = run_ok({ .argv = { scripts.write("group.sh",
                                R"(read line < /proc/$$/stat; set -- $line; echo "$1 $5")") } });
    std::istringstream fields(outcome.out);
    pid_t pid = 0, group = 0;
    fields >> pid >> group;
    EXPECT_EQ(group, pid);
    // The child's group also differs from the test's own.
    EXPECT_NE(group, ::getpgrp());
}

TEST(Process, stdout_lines_are_streamed_as_they_arrive)
{
    std::vector<std::string> lines;
    // Each line is passed with its newline, the empty line as "\n", and the unterminated tail
    // "last" comes once the output ends. out still holds the whole text.
    auto outcome = run_ok({ .argv = { "printf", "a\nbb\n\nlast" },
        .on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); } });
    EXPECT_EQ(lines, (std::vector<std::string> { "a\n", "bb\n", "\n", "last" }));
    EXPECT_EQ(outcome.out, "a\nbb\n\nlast");
}

TEST(Process, many_threads_run_children_at_once)
{
    Scripts scripts;
    // The script echoes its input, then " done", and exits with its first argument, so each
    // outcome can be matched to its index from 0 to 11.
    auto script = scripts.write("id.sh", R"(cat; echo " done"; exit $1)");
    constexpr int count = 12;
    std::vector<qm::Outcome> outcomes(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Each thread writes only its own slot of outcomes, which is sized before any thread
        // starts.
        threads.emplace_back([&, i] {
            outcomes[i] = run_ok({ .argv = { script, std::to_string(i) },
                .stdin_data = "run " + std::to_string(i) });
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(outcomes[i].out, "run " + std::to_string(i) + " done\n");
        EXPECT_EQ(outcomes[i].exit_code, i);
    }
}

TEST(Child, try_wait_kill_and_wait_for_report_the_childs_end)
{
    Scripts scripts;
    // A long-lived child's output must be discarded or sent to a file. try_wait has no value while
    // the child runs.
    auto sleeper = qm::Child::spawn({ .argv = { "sleep", "1000" },
        .stdout_mode = qm::OutputMode::Discard,
        .stderr_mode = qm::OutputMode::Discard });
    ASSERT_FALSE(sleeper.is_error()) << sleeper.error().message();
    EXPECT_GT(sleeper.value().pid(), 0);
    EXPECT_FALSE(sleeper.value().try_wait().has_value());
    sleeper.value().kill();
    // try_wait straight after kill already holds the status, so the test expects kill to return
    // only once the child has ended.
    auto killed = sleeper.value().try_wait();
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->signal, SIGKILL);

    auto log = scripts.folder() / "server.log";
    // Both streams go to the same output_file, and the file keeps the two lines in the order
    // written.
    auto exits = qm::Child::spawn(
        { .argv = { scripts.write("exits.sh", "echo listening; echo warning >&2; exit 4") },
            .stdout_mode = qm::OutputMode::File,
            .stderr_mode = qm::OutputMode::File,
            .output_file = log });
    ASSERT_FALSE(exits.is_error()) << exits.error().message();
    auto status = exits.value().wait_for(hang_bound);
    ASSERT_FALSE(status.is_error()) << status.error().message();
    EXPECT_EQ(status.value().exit_code, 4);
    EXPECT_FALSE(status.value().success());
    EXPECT_EQ(read_file(log), "listening\nwarning\n");

    auto stuck = qm::Child::spawn({ .argv = { "sleep", "1000" },
        .stdout_mode = qm::OutputMode::Discard,
        .stderr_mode = qm::OutputMode::Discard });
    ASSERT_FALSE(stuck.is_error());
    // With a 200 ms deadline on a sleeper that will not exit, wait_for returns an error naming the
    // program and the limit. The following try_wait shows the child was killed.
    auto expired = stuck.value().wait_for(200ms);
    ASSERT_TRUE(expired.is_error());
    EXPECT_EQ(expired.error().message(), "sleep did not exit within 200 ms and was killed");
    EXPECT_EQ(stuck.value().try_wait()->signal, SIGKILL);
}

TEST(Child, dropping_a_running_child_kills_its_group)
{
    Scripts scripts;
    auto pid_file = scripts.folder() / "grandchild.pid";
    // The pid is written to a .tmp file and then moved, so pid_file appears only with its whole
    // content and the wait loop never reads a half-written pid.
    auto spawned = qm::Child::spawn(
        { .argv = { scripts.write("server.sh",
                        "sleep 1000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait"),
              pid_file.string() },
            .stdout_mode = qm::OutputMode::Discard,
            .stderr_mode = qm::OutputMode::Discard });
    ASSERT_FALSE(spawned.is_error()) << spawned.error().message();
    pid_t child_pid = spawned.value().pid();
    {
        // The Child is moved into a scoped variable, so its destructor runs at the closing brace
        // with the default WhenDropped; the value left in spawned is moved from.
        qm::Child moved = spawned.release_value();
        for (auto waited = 0ms; !std::filesystem::exists(pid_file) && waited < hang_bound;
             waited += 10ms)
            std::this_thread::sleep_for(10ms);
    }
    // -1 here means the pid is gone entirely, so dropping the child also reaped it.
    EXPECT_EQ(::kill(child_pid, 0), -1); // reaped, not a zombie
    pid_t grandchild = pid_t(std::stol(read_file(pid_file)));
    EXPECT_TRUE(process_ends(grandchild));
}

TEST(Child, a_server_in_its_own_session_outlives_its_child_record_and_keeps_its_exit_to_itself)
{
    // Builds a Command with both outputs discarded and own_session set.
    auto discard = [](std::vector<std::string> argv) {
        return qm::Command { .argv = std::move(argv),
            .stdout_mode = qm::OutputMode::Discard,
            .stderr_mode = qm::OutputMode::Discard,
            .own_session = true };
    };
    pid_t left_running = -1;
    {
        // With LeaveRunning, the process outlives the Child. own_session makes it lead both its
        // own session and its own group.
        auto server = qm::Child::spawn(discard({ "sleep", "1000" }), qm::WhenDropped::LeaveRunning);
        ASSERT_FALSE(server.is_error()) << server.error().message();
        left_running = server.value().pid();
        EXPECT_EQ(::getsid(left_running), left_running);
        EXPECT_EQ(::getpgid(left_running), left_running);
    }
    // No record is left, so the test kills and reaps the process itself.
    ASSERT_EQ(::kill(left_running, 0), 0) << "dropping it ended it";
    ::kill(left_running, SIGKILL);
    ::waitpid(left_running, nullptr, 0);

    // Its exit waits for its own record: ending another child's tree, which reaps the orphans of
    // other sessions, leaves it alone.
    auto exiting
        = qm::Child::spawn(discard({ "sh", "-c", "exit 3" }), qm::WhenDropped::LeaveRunning);
    ASSERT_FALSE(exiting.is_error());
    siginfo_t info {};
    for (auto waited = 0ms; waited < hang_bound; waited += 10ms) {
        info = {};
        // WNOWAIT waits until the exit is visible without reaping it, so the zombie is left for
        // the Child record.
        if (::waitid(P_PID, exiting.value().pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == exiting.value().pid())
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(info.si_pid, exiting.value().pid());
    // This run ends its own tree while the other exit is still pending. try_wait on the record
    // must still find exit code 3 afterwards.
    EXPECT_TRUE(run_ok({ .argv = { "true" } }).success());
    auto status = exiting.value().try_wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 3);

    // A one-shot run refuses own_session.
    auto refused = qm::run(discard({ "true" }), hang_bound);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(),
        "cannot run true: only a long-lived child runs in a session of its own");
}

TEST(Child, a_long_lived_child_must_not_capture_output)
{
    // The default output modes capture output, which spawn rejects.
    auto refused = qm::Child::spawn({ .argv = { "true" } });
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(),
        "cannot run true: a long-lived child's output must be discarded or sent to a file");
}
