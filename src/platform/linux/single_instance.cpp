#include "platform/linux/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace qm::platform::linux_shell {

Result<InstanceLock> take_instance_lock(const std::filesystem::path& data_folder)
{
    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    if (error)
        return Error("cannot create " + data_folder.string() + ": " + error.message());
    auto path = data_folder / "instance.lock";
    // Kept open for the life of the process on purpose: closing it would release the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error("cannot open " + path.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        if (cause != EWOULDBLOCK) {
            ::close(fd);
            return Error("cannot lock " + path.string() + ": " + std::strerror(cause));
        }
        char text[32] = {};
        auto length = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        pid_t other = 0;
        if (length > 0)
            other = pid_t(std::strtol(text, nullptr, 10));
        return InstanceLock { other };
    }
    auto pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds without the number; the message of a second start just lacks it.
    }
    return InstanceLock {};
}

}
