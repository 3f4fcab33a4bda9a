#pragma once

// Child processes started from an argument vector, never through a shell. Every child runs in
// its own process group, gets no descriptor beyond 0-2 (Asio's sockets are not close-on-exec),
// reads /dev/null unless input is given, and signals are at their defaults in it. Killing a
// child always kills its whole group, and every child is reaped.
//
// A descendant that leaves the group (setsid) is still ended with the child: every child's
// environment carries a tag of its own (process_tree_variable), which its descendants inherit,
// and when the child ends every process that carries the tag is killed. While run() has
// children, this process is a child subreaper, so those escaped descendants become its children
// and are reaped here rather than left to init. Only a descendant that both leaves the group and
// empties its environment gets away.
//
// Thread rules: run() blocks its thread until the child is done: call it from the blocking
// pool (Runtime::offload), never on an io thread or the main thread. Any number of threads may
// run children at once; each waits for its own pid, no SIGCHLD handler is involved (nothing
// else in the process may reap with waitpid(-1) or set SIGCHLD to SIG_IGN). A Child is used by
// one thread at a time.

#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qm {

// The environment variable that tags a child's process tree.
inline constexpr std::string_view process_tree_variable = "QUILLMOSS_PROCESS_TREE";

// What run() keeps of each captured stream by default: enough for any answer the program reads.
inline constexpr std::size_t default_output_limit = 1 << 20;

enum class OutputMode {
    Capture, // collected into Outcome (run() only)
    Discard, // /dev/null
    File,    // appended to Command::output_file
};

// What run() does once a captured standard output passes its limit. Either way the rest is read
// and dropped, so a flood costs no memory and cannot block the child on a full pipe.
enum class OutputOverflow {
    Drain,    // the child runs on
    EndChild, // the child (its group and tagged descendants) is killed: its output is its answer
};

// Every field has a default, so designated initializers may name only what they set.
struct Command {
    // argv[0] without a '/' is looked up on this process's PATH (posix_spawnp).
    std::vector<std::string> argv {};
    std::optional<std::filesystem::path> cwd {};
    // Set on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> env_overrides {};
    // Written to the child's standard input, which is then closed. A child that exits without
    // reading it all is not an error.
    std::optional<std::string> stdin_data {};
    OutputMode stdout_mode { OutputMode::Capture };
    OutputMode stderr_mode { OutputMode::Capture };
    std::optional<std::filesystem::path> output_file {};
    // run() only, with stdout captured: called on the waiting thread with each line of standard
    // output as it arrives (with its '\n'; the last line may lack it). Also collected in out.
    std::function<void(std::string_view line)> on_stdout_line {};
    // run() only: at most this many bytes of each captured stream are kept.
    std::size_t output_limit { default_output_limit };
    // Standard error is always drained past the limit: a chatty log is no reason to stop.
    OutputOverflow stdout_overflow { OutputOverflow::Drain };
    // Child only: a session of its own (setsid) rather than only a group: no terminal, so no
    // signal from this program's terminal reaches it, and it may outlive this program.
    bool own_session { false };
};

struct ExitStatus {
    std::optional<int> exit_code;
    std::optional<int> signal;

    bool success() const { return exit_code == 0; }
};

struct Outcome {
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool timed_out { false };
    // Standard output passed Command::output_limit; `out` holds its first output_limit bytes.
    bool out_truncated { false };
    bool err_truncated { false };
    std::string out;
    std::string err;

    bool success() const { return !timed_out && exit_code == 0; }
};

// For waits that the requirements leave without a time limit.
inline constexpr std::chrono::milliseconds no_deadline = std::chrono::milliseconds::max();

// Starts the command, feeds its input, collects its output and waits for it to exit, for at
// most `deadline` from the start. At the deadline the whole group is killed and reaped and the
// outcome says timed_out. When the child exits, what is left of its group and every tagged
// descendant are killed too, so a background grandchild holding the output pipe cannot hold up
// the caller, and nothing the child started outlives the run.
// Errors, for callers that tell them apart:
//   "cannot run <argv0>: <system text>"           the program could not be started
//   "cannot write the input of <argv0>: <text>"   writing stdin_data failed (not a closed pipe)
//   "waiting for <argv0> failed: <system text>"
Result<Outcome> run(const Command& command, std::chrono::milliseconds deadline);

// What becomes of a running Child when it is dropped.
enum class WhenDropped {
    // Its group and tagged descendants are killed and it is reaped.
    Kill,
    // It runs on (a server that later runs of the program find and use).
    LeaveRunning,
};

// A long-lived child (the local model server). Its output must be discarded or sent to a file,
// and it takes no input.
class Child {
public:
    static Result<Child> spawn(const Command& command, WhenDropped = WhenDropped::Kill);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }

    // Without blocking: the status once the child has exited (the rest of its group is then
    // killed), nothing while it runs.
    std::optional<ExitStatus> try_wait();

    // Blocks until the child exits; at the deadline kills the group and returns an error.
    Result<ExitStatus> wait_for(std::chrono::milliseconds deadline);

    // Kills the whole group and the tagged descendants (SIGKILL) and reaps the child. Nothing
    // happens once it was reaped.
    void kill();

private:
    Child(pid_t pid, std::string program, std::string tree_tag, WhenDropped when_dropped,
        bool own_session)
        : m_pid(pid)
        , m_program(std::move(program))
        , m_tree_tag(std::move(tree_tag))
        , m_when_dropped(when_dropped)
        , m_own_session(own_session)
    {
    }
    void drop();

    pid_t m_pid { -1 };
    std::string m_program;
    std::string m_tree_tag;
    WhenDropped m_when_dropped { WhenDropped::Kill };
    bool m_own_session { false };
    std::optional<ExitStatus> m_status;
};

}
