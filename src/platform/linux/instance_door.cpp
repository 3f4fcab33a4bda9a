/*
 * Runs the single-instance door over a Unix stream socket in the data folder. The running copy
 * opens it with open_instance_door and hands it to InstanceDoor, which watches it on the GLib main
 * loop; a second copy uses ask_running_copy_to_show. Both sides build the socket address with
 * door_address. Each accepted caller becomes a Caller with two GLib sources: a read watch and a
 * time limit. Whichever ends first calls forget, which removes the other source and frees the
 * Caller.
 */
#include "platform/linux/instance_door.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace qm::platform::linux_shell {

namespace {

constexpr const char* door_name = "instance.sock";
// The whole ask, newline included: a caller's bytes must match it exactly before anything happens.
constexpr std::string_view show_word = "show\n";
constexpr std::string_view agreed = "ok\n";
// A caller that connects and says nothing is let go after this long.
constexpr guint caller_limit_ms = 2000;
// More callers at once than a person starting the program by hand can make.
constexpr std::size_t callers_at_once = 4;

std::string errno_text() { return std::strerror(errno); }

// A socket address for the door. A data folder too deep for a socket path is reached through a
// descriptor of the folder, which the address names under /proc.
struct DoorAddress {
    sockaddr_un address {};
    socklen_t length { 0 };
    std::string path;
    // Only set in the /proc form. The path names this descriptor, so the whole DoorAddress is held
    // until the socket call that uses it has returned.
    FileDescriptor folder;
};

Result<DoorAddress> door_address(const std::filesystem::path& data_folder)
{
    DoorAddress door;
    door.address.sun_family = AF_UNIX;
    door.path = (data_folder / door_name).string();
    // sun_path is 108 bytes on Linux and must also hold the terminating NUL, so a 107-character
    // path still fits but 108 does not. A longer path becomes, for example,
    // "/proc/self/fd/7/instance.sock", which is 29 characters whatever the folder's depth.
    if (door.path.size() >= sizeof door.address.sun_path) {
        door.folder = FileDescriptor(::open(data_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!door.folder)
            return Error("cannot open " + data_folder.string() + ": " + errno_text());
        door.path = "/proc/self/fd/" + std::to_string(door.folder.get()) + "/" + door_name;
    }
    std::memcpy(door.address.sun_path, door.path.c_str(), door.path.size() + 1);
    // The length counts the NUL as well, matching the size + 1 bytes copied above.
    door.length = socklen_t(offsetof(sockaddr_un, sun_path) + door.path.size() + 1);
    return door;
}

// SO_PEERCRED reports the credentials the peer had when it connected; a failed query counts as a
// stranger.
bool caller_is_us(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        && credentials.uid == ::geteuid();
}

}

Result<FileDescriptor> open_instance_door(const std::filesystem::path& data_folder)
{
    auto door = TRY(door_address(data_folder));
    // bind fails on a path that already exists, so a socket left by an ended copy is removed
    // first. A missing file is the usual case and not an error.
    if (::unlink(door.path.c_str()) != 0 && errno != ENOENT)
        return Error("cannot replace " + (data_folder / door_name).string() + ": " + errno_text());
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return Error(std::string("cannot make a socket: ") + errno_text());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0)
        return Error(
            "cannot listen at " + (data_folder / door_name).string() + ": " + errno_text());
    // Owner only before anyone can connect: connecting needs write permission on the socket.
    if (::chmod(door.path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener.get(), 4) != 0) {
        // Kept before unlink, which may overwrite errno.
        auto why = errno_text();
        ::unlink(door.path.c_str());
        return Error("cannot listen at " + (data_folder / door_name).string() + ": " + why);
    }
    return listener;
}

Result<void> ask_running_copy_to_show(
    const std::filesystem::path& data_folder, std::chrono::milliseconds limit)
{
    auto door = TRY(door_address(data_folder));
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return Error(std::string("cannot make a socket: ") + errno_text());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0)
        return Error("it does not listen at " + (data_folder / door_name).string() + " ("
            + errno_text() + ")");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A short send counts
    // as a failure.
    if (::send(socket.get(), show_word.data(), show_word.size(), MSG_NOSIGNAL)
        != ssize_t(show_word.size()))
        return Error("it did not take the ask (" + errno_text() + ")");

    // Each pass waits only for the time still left: with a 5000 ms limit and 4800 ms gone, poll
    // gets 200. The cast truncates, so under 1 ms left counts as timed out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    while (answer.size() < agreed.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait { socket.get(), POLLIN, 0 };
        int ready = left.count() > 0 ? ::poll(&wait, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Error("it did not answer within " + std::to_string(limit.count()) + " ms");
        char buffer[8];
        auto got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero means the running copy closed; the check below then rejects whatever partial answer
        // arrived.
        if (got <= 0)
            break;
        answer.append(buffer, std::size_t(got));
    }
    // The buffer may take more than three bytes, so "ok\nX" also fails here, as does a bare "ok".
    if (answer != agreed)
        return Error("it closed the connection without agreeing");
    return ok();
}

// door points back to the owner for the C callbacks; heard gathers bytes across reads; a source id
// of 0 means that source is not there.
struct InstanceDoor::Caller {
    InstanceDoor* door { nullptr };
    FileDescriptor socket;
    std::string heard;
    guint watch { 0 };
    guint timeout { 0 };
};

InstanceDoor::InstanceDoor(FileDescriptor listener, std::function<void()> on_show)
    : m_listener(std::move(listener))
    , m_on_show(std::move(on_show))
{
    // The callback gets this as its data, which is why InstanceDoor is neither copied nor
    // assigned. Returning G_SOURCE_CONTINUE keeps the listener watched for the whole lifetime.
    m_watch = g_unix_fd_add(
        m_listener.get(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<InstanceDoor*>(data)->accept_callers();
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Removes every source still pending, so no callback can run with a pointer to this object or its
// callers after it is gone.
InstanceDoor::~InstanceDoor()
{
    if (m_watch)
        g_source_remove(m_watch);
    for (auto& caller : m_callers) {
        if (caller->watch)
            g_source_remove(caller->watch);
        if (caller->timeout)
            g_source_remove(caller->timeout);
    }
}

void InstanceDoor::accept_callers()
{
    // The listener is non-blocking, so accept4 fails once the queue is empty; one wake-up drains
    // every pending connection.
    for (;;) {
        FileDescriptor socket(
            ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket)
            return;
        // A caller from another user, or one beyond the limit, is not kept, and the loop goes on
        // to the next connection.
        if (!caller_is_us(socket.get()) || m_callers.size() >= callers_at_once)
            continue;
        auto caller = std::make_unique<Caller>();
        caller->door = this;
        caller->socket = std::move(socket);
        caller->watch = g_unix_fd_add(
            caller->socket.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
            +[](gint, GIOCondition, gpointer data) -> gboolean {
                auto* caller = static_cast<Caller*>(data);
                if (caller->door->read_from(*caller))
                    return G_SOURCE_CONTINUE;
                // The watch is this very source, which GLib removes on our answer.
                caller->watch = 0;
                caller->door->forget(*caller);
                return G_SOURCE_REMOVE;
            },
            caller.get());
        // A caller that never finishes its word is forgotten after caller_limit_ms. The callback
        // zeroes its own id first, so forget does not remove the source that is running.
        caller->timeout = g_timeout_add(
            caller_limit_ms,
            +[](gpointer data) -> gboolean {
                auto* caller = static_cast<Caller*>(data);
                caller->timeout = 0;
                caller->door->forget(*caller);
                return G_SOURCE_REMOVE;
            },
            caller.get());
        // The list owns each Caller; the sources hold only raw pointers to it, valid until forget
        // erases it.
        m_callers.push_back(std::move(caller));
    }
}

bool InstanceDoor::read_from(Caller& caller)
{
    char buffer[16];
    auto got = ::recv(caller.socket.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0)
        return false;
    caller.heard.append(buffer, std::size_t(got));
    // Only the word itself, sent whole: anything longer or different is turned away unanswered.
    if (caller.heard.size() > show_word.size() || !show_word.starts_with(caller.heard))
        return false;
    // A correct prefix such as "sh" waits for more; "shox" or "show\nX" was turned away above;
    // exactly "show\n" goes on.
    if (caller.heard.size() < show_word.size())
        return true;
    (void)::send(caller.socket.get(), agreed.data(), agreed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m_on_show)
        m_on_show();
    return false;
}

// The zeroed ids stop a second forget from removing a source twice. Erasing the list entry
// destroys the Caller, so the caller must not be touched after this returns.
void InstanceDoor::forget(Caller& caller)
{
    if (caller.watch)
        g_source_remove(std::exchange(caller.watch, 0));
    if (caller.timeout)
        g_source_remove(std::exchange(caller.timeout, 0));
    m_callers.remove_if([&](const std::unique_ptr<Caller>& held) { return held.get() == &caller; });
}

}
