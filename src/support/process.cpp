#include "support/process.h"

#include "support/file_descriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// How long the output pipes may stay open after the child exited and its group was killed: only
// a process that left the group (setsid) can hold them longer, and it is not waited for.
constexpr auto pipe_grace = std::chrono::seconds(1);
// Without pidfds the exit is noticed by polling.
constexpr int exit_poll_ms = 10;
// How long ending a tree may take: SIGKILL is not refused, so this only bounds a process stuck
// in the kernel, or a tree that forks faster than it is killed.
constexpr auto tree_end_bound = std::chrono::seconds(2);

// glibc 2.36's <sys/pidfd.h> lacks extern "C", so its pidfd_open cannot be linked from C++.
// -1 where the kernel has no pidfds; the exit is then polled for.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

std::string system_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

using Fd = FileDescriptor;

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe(const std::string& program)
{
    int fds[2];
    // Close-on-exec, so that children started elsewhere at the same moment do not inherit it.
    if (::pipe2(fds, O_CLOEXEC) == -1)
        return Error("cannot run " + program + ": " + system_text(errno));
    return Pipe { Fd(fds[0]), Fd(fds[1]) };
}

void set_nonblocking(const Fd& fd)
{
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Owns a posix_spawn_file_actions_t / posix_spawnattr_t for the length of one spawn.
struct SpawnActions {
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
};

struct SpawnAttributes {
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attributes;
};

struct Spawned {
    pid_t pid { -1 };
    std::string tree_tag;
    Fd stdin_write;
    Fd stdout_read;
    Fd stderr_read;
};

// "<our pid>-<serial>": unique among the trees of this process and of every other one.
std::string new_tree_tag()
{
    static std::atomic<std::uint64_t> serial { 0 };
    return std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

std::vector<std::string> child_environment(const Command& command, const std::string& tree_tag)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool overridden = name == process_tree_variable
            || std::any_of(command.env_overrides.begin(), command.env_overrides.end(),
                [&](const auto& pair) { return pair.first == name; });
        if (!overridden)
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : command.env_overrides) {
        if (name != process_tree_variable)
            entries.push_back(name + "=" + value);
    }
    entries.push_back(std::string(process_tree_variable) + "=" + tree_tag);
    return entries;
}

enum class Purpose {
    Run,
    LongLived,
};

Result<Spawned> spawn_process(const Command& command, Purpose purpose)
{
    if (command.argv.empty() || command.argv[0].empty())
        return Error("cannot run a command without a program");
    const std::string& program = command.argv[0];
    auto fail
        = [&](const std::string& reason) { return Error("cannot run " + program + ": " + reason); };

    if (purpose == Purpose::Run && command.own_session)
        return fail("only a long-lived child runs in a session of its own");
    if (purpose == Purpose::LongLived) {
        if (command.stdout_mode == OutputMode::Capture
            || command.stderr_mode == OutputMode::Capture)
            return fail("a long-lived child's output must be discarded or sent to a file");
        if (command.stdin_data)
            return fail("a long-lived child takes no input");
    }
    if (command.cwd) {
        // posix_spawn would report a bad folder like a missing program.
        struct stat info;
        if (::stat(command.cwd->c_str(), &info) == -1)
            return fail("working folder " + command.cwd->string() + ": " + system_text(errno));
        if (!S_ISDIR(info.st_mode))
            return fail("working folder " + command.cwd->string() + ": " + system_text(ENOTDIR));
    }

    SpawnActions actions;
    Spawned spawned;
    // Descriptors the child gets as 0, 1 and 2; they close with this scope in the parent.
    Fd child_ends[3];

    auto open_cloexec = [&](const char* path, int flags) -> Result<Fd> {
        int fd = ::open(path, flags | O_CLOEXEC, 0644);
        if (fd == -1)
            return fail("cannot open " + std::string(path) + ": " + system_text(errno));
        return Fd(fd);
    };

    if (command.stdin_data) {
        auto pipe = TRY(make_pipe(program));
        child_ends[0] = std::move(pipe.read);
        spawned.stdin_write = std::move(pipe.write);
    } else {
        child_ends[0] = TRY(open_cloexec("/dev/null", O_RDONLY));
    }

    std::optional<int> file_end;
    for (int target : { 1, 2 }) {
        OutputMode mode = target == 1 ? command.stdout_mode : command.stderr_mode;
        switch (mode) {
        case OutputMode::Capture: {
            auto pipe = TRY(make_pipe(program));
            child_ends[target] = std::move(pipe.write);
            (target == 1 ? spawned.stdout_read : spawned.stderr_read) = std::move(pipe.read);
            break;
        }
        case OutputMode::Discard:
            child_ends[target] = TRY(open_cloexec("/dev/null", O_WRONLY));
            break;
        case OutputMode::File:
            if (!command.output_file)
                return fail("no output file given");
            if (file_end) {
                // Both streams to the same file share one open file description.
                child_ends[target] = Fd(::fcntl(*file_end, F_DUPFD_CLOEXEC, 3));
            } else {
                child_ends[target] = TRY(
                    open_cloexec(command.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND));
                file_end = child_ends[target].get();
            }
            break;
        }
    }

    for (int target = 0; target < 3; ++target) {
        // When this process runs with 0-2 closed, a child end may sit on a number that an
        // earlier dup2 in the child overwrites: move every one above them first.
        if (child_ends[target].get() < 3) {
            int moved = ::fcntl(child_ends[target].get(), F_DUPFD_CLOEXEC, 3);
            if (moved == -1)
                return fail(system_text(errno));
            child_ends[target] = Fd(moved);
        }
    }
    for (int target = 0; target < 3; ++target)
        ::posix_spawn_file_actions_adddup2(&actions.actions, child_ends[target].get(), target);
    if (command.cwd)
        ::posix_spawn_file_actions_addchdir_np(&actions.actions, command.cwd->c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

    SpawnAttributes attributes;
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // A new session is a new group too, with the child's pid as its id.
    ::posix_spawnattr_setflags(&attributes.attributes,
        (command.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGMASK
            | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes.attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
    // Ignored signals (SIGPIPE) would otherwise stay ignored in the child.
    ::posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);

    std::vector<char*> argv;
    for (const auto& argument : command.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    spawned.tree_tag = new_tree_tag();
    auto environment = child_environment(command, spawned.tree_tag);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int result = ::posix_spawnp(&spawned.pid, program.c_str(), &actions.actions,
        &attributes.attributes, argv.data(), envp.data());
    if (result != 0)
        return fail(system_text(result));

    for (Fd* fd : { &spawned.stdin_write, &spawned.stdout_read, &spawned.stderr_read }) {
        if (*fd)
            set_nonblocking(*fd);
    }
    return spawned;
}

ExitStatus status_from_wait(int status)
{
    ExitStatus exit;
    if (WIFEXITED(status))
        exit.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.signal = WTERMSIG(status);
    return exit;
}

// The long-lived children this process started in sessions of their own. Ending another child's
// tree reaps the zombies of other sessions as orphans: these are not orphans, their Child waits
// for them itself.
class OwnSessionChildren {
public:
    void add(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        m_pids.insert(pid);
    }
    void remove(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        m_pids.erase(pid);
    }
    bool contains(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        return m_pids.contains(pid);
    }

private:
    std::mutex m_mutex;
    std::set<pid_t> m_pids;
};

OwnSessionChildren& own_session_children()
{
    static OwnSessionChildren children;
    return children;
}

// True once the child has exited; it stays a zombie, so its pid (and so its group id) cannot
// be reused until it is reaped.
bool has_exited(pid_t pid)
{
    siginfo_t info {};
    int result;
    do
        result = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
    while (result == -1 && errno == EINTR);
    // ECHILD: someone else reaped it; there is nothing left to wait for.
    return result == -1 || info.si_pid == pid;
}

// While any run() has a child, descendants orphaned by the end of a group come to this process
// instead of init, so ending a tree reaps them itself, whether or not init would. Only while: the
// program does not take on the orphans of every other child it has, for its whole life.
class SubreaperScope {
public:
    SubreaperScope()
    {
        std::lock_guard lock(s_mutex);
        if (s_users++ == 0)
            ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    ~SubreaperScope()
    {
        std::lock_guard lock(s_mutex);
        if (--s_users == 0)
            ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;

private:
    static inline std::mutex s_mutex;
    static inline int s_users { 0 };
};

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[8192];
    while (text.size() < limit) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, std::size_t(count));
        else if (count == 0 || errno != EINTR)
            break;
    }
    return text;
}

struct ProcessStat {
    char state { '?' };
    pid_t parent { 0 };
    pid_t group { 0 };
    pid_t session { 0 };
};

std::optional<ProcessStat> read_process_stat(std::string_view pid)
{
    auto text = read_small_file("/proc/" + std::string(pid) + "/stat", 4096);
    if (!text)
        return std::nullopt;
    // The fields follow the command name, which is in parentheses and may hold anything.
    auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    ProcessStat stat;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(
            text->c_str() + close + 1, " %c %d %d %d", &stat.state, &parent, &group, &session)
        != 4)
        return std::nullopt;
    stat.parent = parent;
    stat.group = group;
    stat.session = session;
    return stat;
}

bool carries_tag(std::string_view pid, std::string_view entry)
{
    // Another user's environment cannot be read: their processes are never in our trees.
    auto environment = read_small_file("/proc/" + std::string(pid) + "/environ", 1 << 20);
    if (!environment)
        return false;
    for (std::size_t start = 0; start < environment->size();) {
        auto stop = std::min(environment->find('\0', start), environment->size());
        if (std::string_view(*environment).substr(start, stop - start) == entry)
            return true;
        start = stop + 1;
    }
    return false;
}

// Ends what is left of a child's tree once the child itself is reaped and its group killed:
// kills every process that carries the tree's tag (a zombie's environment reads empty, so only
// the living are found), and reaps the dead that came to this process: the group's members and
// anything from another session (nothing this program starts itself leaves its session, so
// those are orphans no one else here waits for). Returns once a pass finds nothing to do.
void end_tree(pid_t child, const std::string& tag)
{
    const auto entry = std::string(process_tree_variable) + "=" + tag;
    const pid_t self = ::getpid();
    const pid_t own_session = ::getsid(0);
    std::vector<pid_t> killed;
    auto was_killed
        = [&](pid_t pid) { return std::find(killed.begin(), killed.end(), pid) != killed.end(); };
    auto give_up = Clock::now() + tree_end_bound;
    for (;;) {
        bool busy = false;
        DIR* folder = ::opendir("/proc");
        if (!folder)
            return;
        while (auto* item = ::readdir(folder)) {
            std::string_view name(item->d_name);
            pid_t pid = 0;
            auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (error != std::errc() || end != name.data() + name.size() || pid == self)
                continue;
            auto stat = read_process_stat(name);
            if (!stat)
                continue;
            if (stat->state == 'Z') {
                if (stat->parent == self && !own_session_children().contains(pid)
                    && (stat->session != own_session || (stat->group == child && pid != child))) {
                    int status = 0;
                    ::waitpid(pid, &status, WNOHANG);
                    busy = true;
                } else if (was_killed(stat->parent)) {
                    // Its parent is dying: it comes to this process next.
                    busy = true;
                }
                continue;
            }
            if (carries_tag(name, entry)) {
                ::kill(pid, SIGKILL);
                if (!was_killed(pid))
                    killed.push_back(pid);
                busy = true;
            } else if (was_killed(pid)) {
                // Dying: its environment is gone, its exit is not done yet.
                busy = true;
            }
        }
        ::closedir(folder);
        if (!busy || Clock::now() >= give_up)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Kills whatever is left of the child's group, then reaps the child and ends the rest of its
// tree. Signalling before reaping keeps the group id reserved by the zombie, so no stranger can
// be hit.
ExitStatus kill_group_and_reap(pid_t pid, const std::string& tree_tag)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(pid, &status, 0);
    while (result == -1 && errno == EINTR);
    end_tree(pid, tree_tag);
    if (result != pid)
        return {};
    return status_from_wait(status);
}

// Kills and reaps a child that run() abandons on an error.
class Reaper {
public:
    Reaper(pid_t pid, std::string tree_tag)
        : m_pid(pid)
        , m_tree_tag(std::move(tree_tag))
    {
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper()
    {
        if (!m_status)
            kill_group_and_reap(m_pid, m_tree_tag);
    }

    const ExitStatus& finish()
    {
        if (!m_status)
            m_status = kill_group_and_reap(m_pid, m_tree_tag);
        return *m_status;
    }
    bool finished() const { return m_status.has_value(); }

private:
    pid_t m_pid;
    std::string m_tree_tag;
    std::optional<ExitStatus> m_status;
};

// Writes without letting SIGPIPE end the process: the signal is blocked for this thread around
// the write and, when the write raised it, taken off the thread before unblocking.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipe_signal, previous, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    ssize_t written = ::write(fd, data, size);
    int error = errno;
    if (written == -1 && error == EPIPE && !was_pending) {
        timespec no_wait {};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) { }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// Reads what is there without blocking, keeping at most `limit` bytes in all and dropping the
// rest; closes the descriptor at end of file or on an error.
void read_available(Fd& fd, std::string& into, std::size_t limit, bool& truncated)
{
    char buffer[16384];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count > 0) {
            auto room = limit - std::min(limit, into.size());
            into.append(buffer, std::min(room, std::size_t(count)));
            if (std::size_t(count) > room)
                truncated = true;
            continue;
        }
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        fd.reset();
        return;
    }
}

// Hands complete lines of a growing buffer to the callback.
class LineFeed {
public:
    explicit LineFeed(const std::function<void(std::string_view)>& callback)
        : m_callback(callback)
    {
    }
    void feed(const std::string& text, bool at_end)
    {
        if (!m_callback)
            return;
        for (;;) {
            auto newline = text.find('\n', m_start);
            if (newline == std::string::npos)
                break;
            m_callback(std::string_view(text).substr(m_start, newline + 1 - m_start));
            m_start = newline + 1;
        }
        if (at_end && m_start < text.size()) {
            m_callback(std::string_view(text).substr(m_start));
            m_start = text.size();
        }
    }

private:
    const std::function<void(std::string_view)>& m_callback;
    std::size_t m_start { 0 };
};

int poll_timeout_ms(
    std::optional<Clock::time_point> until, Clock::time_point now, std::optional<int> cap)
{
    int timeout = -1;
    if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        timeout = int(std::clamp<long long>(left, 0, 60'000));
    }
    if (cap && (timeout == -1 || timeout > *cap))
        timeout = *cap;
    return timeout;
}

std::optional<Clock::time_point> deadline_from(
    Clock::time_point start, std::chrono::milliseconds deadline)
{
    // Anything beyond a century is no limit (and would overflow the clock).
    if (deadline > std::chrono::hours(24 * 365 * 100))
        return std::nullopt;
    return start + std::max(deadline, std::chrono::milliseconds(0));
}

}

Result<Outcome> run(const Command& command, std::chrono::milliseconds deadline)
{
    SubreaperScope subreaper;
    auto spawned = TRY(spawn_process(command, Purpose::Run));
    const std::string& program = command.argv[0];
    Reaper reaper(spawned.pid, spawned.tree_tag);
    auto start = Clock::now();
    auto deadline_at = deadline_from(start, deadline);
    Fd pidfd(open_pidfd(spawned.pid));

    Outcome outcome;
    std::string_view input
        = command.stdin_data ? std::string_view(*command.stdin_data) : std::string_view();
    std::size_t written = 0;
    if (input.empty())
        spawned.stdin_write.reset();
    LineFeed lines(command.on_stdout_line);
    const std::size_t limit = command.output_limit;
    std::optional<Clock::time_point> finish_by; // set once the child is reaped

    auto on_reaped = [&] {
        spawned.stdin_write.reset();
        finish_by = Clock::now() + pipe_grace;
    };

    for (;;) {
        if (finish_by && !spawned.stdout_read && !spawned.stderr_read)
            break;
        auto now = Clock::now();
        if (!finish_by && deadline_at && now >= *deadline_at) {
            outcome.timed_out = true;
            reaper.finish();
            on_reaped();
            continue;
        }
        if (finish_by && now >= *finish_by) {
            // Take what is buffered and leave the pipe to whoever got away.
            if (spawned.stdout_read)
                read_available(spawned.stdout_read, outcome.out, limit, outcome.out_truncated);
            if (spawned.stderr_read)
                read_available(spawned.stderr_read, outcome.err, limit, outcome.err_truncated);
            break;
        }

        pollfd fds[4];
        int count = 0;
        int in_index = -1, out_index = -1, err_index = -1, exit_index = -1;
        auto watch = [&](const Fd& fd, short events, int& index) {
            if (fd) {
                index = count;
                fds[count++] = pollfd { fd.get(), events, 0 };
            }
        };
        watch(spawned.stdin_write, POLLOUT, in_index);
        watch(spawned.stdout_read, POLLIN, out_index);
        watch(spawned.stderr_read, POLLIN, err_index);
        if (!finish_by)
            watch(pidfd, POLLIN, exit_index);

        std::optional<int> cap;
        if (!finish_by && !pidfd)
            cap = exit_poll_ms;
        int timeout = poll_timeout_ms(finish_by ? finish_by : deadline_at, now, cap);
        if (::poll(fds, nfds_t(count), timeout) == -1) {
            if (errno == EINTR)
                continue;
            return Error("waiting for " + program + " failed: " + system_text(errno));
        }

        if (in_index >= 0 && fds[in_index].revents) {
            ssize_t result = write_without_sigpipe(spawned.stdin_write.get(),
                input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
            if (result >= 0) {
                written += std::size_t(result);
                if (written == input.size())
                    spawned.stdin_write.reset();
            } else if (errno == EPIPE) {
                // The child does not want (the rest of) its input; its output still counts.
                spawned.stdin_write.reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                return Error("cannot write the input of " + program + ": " + system_text(errno));
            }
        }
        if (out_index >= 0 && fds[out_index].revents) {
            read_available(spawned.stdout_read, outcome.out, limit, outcome.out_truncated);
            lines.feed(outcome.out, false);
            if (outcome.out_truncated && !finish_by
                && command.stdout_overflow == OutputOverflow::EndChild) {
                reaper.finish();
                on_reaped();
                continue;
            }
        }
        if (err_index >= 0 && fds[err_index].revents)
            read_available(spawned.stderr_read, outcome.err, limit, outcome.err_truncated);
        bool may_have_exited = exit_index >= 0 ? fds[exit_index].revents != 0 : !pidfd;
        if (!finish_by && may_have_exited && has_exited(spawned.pid)) {
            reaper.finish();
            on_reaped();
        }
    }

    lines.feed(outcome.out, true);
    const ExitStatus& status = reaper.finish();
    outcome.exit_code = status.exit_code;
    outcome.signal = status.signal;
    return outcome;
}

Result<Child> Child::spawn(const Command& command, WhenDropped when_dropped)
{
    auto spawned = TRY(spawn_process(command, Purpose::LongLived));
    if (command.own_session)
        own_session_children().add(spawned.pid);
    return Child(spawned.pid, command.argv[0], std::move(spawned.tree_tag), when_dropped,
        command.own_session);
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_program(std::move(other.m_program))
    , m_tree_tag(std::move(other.m_tree_tag))
    , m_when_dropped(other.m_when_dropped)
    , m_own_session(other.m_own_session)
    , m_status(std::move(other.m_status))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        drop();
        m_pid = std::exchange(other.m_pid, -1);
        m_program = std::move(other.m_program);
        m_tree_tag = std::move(other.m_tree_tag);
        m_when_dropped = other.m_when_dropped;
        m_own_session = other.m_own_session;
        m_status = std::move(other.m_status);
    }
    return *this;
}

Child::~Child() { drop(); }

void Child::drop()
{
    if (m_when_dropped == WhenDropped::Kill) {
        kill();
        return;
    }
    // Left running: nobody here waits for it any more, so its end may be reaped as an orphan's.
    if (m_pid > 0 && m_own_session)
        own_session_children().remove(m_pid);
}

std::optional<ExitStatus> Child::try_wait()
{
    if (m_pid <= 0 || m_status)
        return m_status;
    if (!has_exited(m_pid))
        return std::nullopt;
    m_status = kill_group_and_reap(m_pid, m_tree_tag);
    if (m_own_session)
        own_session_children().remove(m_pid);
    return m_status;
}

Result<ExitStatus> Child::wait_for(std::chrono::milliseconds deadline)
{
    auto deadline_at = deadline_from(Clock::now(), deadline);
    Fd pidfd(m_pid > 0 && !m_status ? open_pidfd(m_pid) : -1);
    for (;;) {
        if (auto status = try_wait())
            return *status;
        auto now = Clock::now();
        if (deadline_at && now >= *deadline_at) {
            kill();
            return Error(m_program + " did not exit within " + std::to_string(deadline.count())
                + " ms and was killed");
        }
        int timeout = poll_timeout_ms(
            deadline_at, now, pidfd ? std::nullopt : std::optional<int>(exit_poll_ms));
        if (pidfd) {
            pollfd exit_fd { pidfd.get(), POLLIN, 0 };
            if (::poll(&exit_fd, 1, timeout) == -1 && errno != EINTR)
                return Error("waiting for " + m_program + " failed: " + system_text(errno));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
    }
}

void Child::kill()
{
    if (m_pid <= 0 || m_status)
        return;
    m_status = kill_group_and_reap(m_pid, m_tree_tag);
    if (m_own_session)
        own_session_children().remove(m_pid);
}

}
