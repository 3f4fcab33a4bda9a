/*
 * Starts, probes and stops the local model server process. start_model_server spawns the program
 * detached in its own session with its output discarded, and health_check is a single bounded GET.
 * stop_servers_of_model scans /proc for this user's processes that run the given program with the
 * model file on their command line. It signals them through pidfds, then waits on those pidfds
 * within one shared grace period before sending SIGKILL.
 */
#include "local_brain/model_server.h"

#include "support/http_client.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;

// glibc 2.36's <sys/pidfd.h> lacks extern "C": called through syscall().
int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
// Returns the raw syscall result: 0 on success, or -1 with errno set.
int pidfd_send_signal(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process matches when the target of /proc/<pid>/exe equals program exactly and any argument's
// final path component is model_file_name. For example, the arguments "-m" and "/x/dir/m.gguf"
// match m.gguf whatever the folder is.
bool is_server_of_model(pid_t pid, const fs::path& program, std::string_view model_file_name)
{
    auto proc = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    auto exe = fs::read_symlink(proc / "exe", error).string();
    if (error)
        return false;
    // A server whose program was replaced since it started is still ours.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted))
        exe.resize(exe.size() - deleted.size());
    if (exe != program.string())
        return false;
    auto command_line = read_file(proc / "cmdline");
    std::size_t start = 0;
    // The arguments in cmdline are separated by NULs; when the last one has no NUL after it, the
    // npos case takes it to the end.
    while (start < command_line.size()) {
        auto end = command_line.find('\0', start);
        if (end == std::string::npos)
            end = command_line.size();
        if (fs::path(command_line.substr(start, end - start)).filename() == model_file_name)
            return true;
        start = end + 1;
    }
    return false;
}

bool exited_within(int pidfd, std::chrono::milliseconds wait)
{
    pollfd entry { pidfd, POLLIN, 0 };
    // A pidfd becomes readable when its process exits, so a positive result means the process
    // ended. A wait of 0 tests once without blocking.
    int result;
    do
        result = ::poll(&entry, 1, int(wait.count()));
    while (result == -1 && errno == EINTR);
    return result > 0;
}

}

Result<Child> start_model_server(const fs::path& program, const std::vector<std::string>& arguments,
    const fs::path& working_folder)
{
    Command command;
    command.argv = { program.string() };
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.cwd = working_folder;
    command.stdout_mode = OutputMode::Discard;
    command.stderr_mode = OutputMode::Discard;
    command.own_session = true;
    // With LeaveRunning, dropping the Child does not end the server.
    return Child::spawn(command, WhenDropped::LeaveRunning);
}

bool health_check(const std::string& url, std::chrono::milliseconds deadline)
{
    // Whatever the body says, only the status counts: it is not kept.
    auto exchange = http::get({ .url = url, .connect = deadline, .total = deadline }, 1 << 20);
    return !exchange.failure && exchange.response.success();
}

int stop_servers_of_model(const fs::path& server_program, std::string_view model_file_name,
    std::chrono::milliseconds grace)
{
    std::error_code error;
    // Made canonical so it compares equal to the kernel's resolved exe link. If it cannot be
    // resolved, nothing is stopped and 0 is returned.
    auto program = fs::weakly_canonical(server_program, error);
    if (error)
        return 0;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    std::vector<int> stopped;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = pid_t(std::stol(name));
        struct stat info;
        // Skips this program itself and any process whose /proc entry is owned by another user.
        if (pid == self || ::stat(entry->path().c_str(), &info) != 0 || info.st_uid != me)
            continue;
        // Checked through a pidfd, so a pid that is reused meanwhile is never signalled.
        int pidfd = pidfd_open(pid);
        if (pidfd < 0)
            continue;
        if (is_server_of_model(pid, program, model_file_name)
            && pidfd_send_signal(pidfd, SIGTERM) == 0)
            stopped.push_back(pidfd);
        else
            ::close(pidfd);
    }
    // One deadline serves all the servers. For example, with a 5000 ms grace and three servers,
    // the later ones get whatever time the earlier waits left, possibly 0, which polls once
    // without waiting.
    auto until = std::chrono::steady_clock::now() + grace;
    for (int pidfd : stopped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!exited_within(pidfd, std::max(left, std::chrono::milliseconds(0))))
            pidfd_send_signal(pidfd, SIGKILL);
        ::close(pidfd);
    }
    // Counts the servers that accepted SIGTERM, whether they then ended by themselves or were
    // killed.
    return int(stopped.size());
}

}
