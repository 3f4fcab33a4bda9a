#include "support/files.h"

#include "support/clock.h"
#include "support/file_descriptor.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporary_marker = ".tmp-";

Error system_error(std::string_view what, const fs::path& path, int error_number)
{
    return Error(std::string(what) + " " + path.string() + ": " + std::strerror(error_number));
}

std::optional<std::uint64_t> decimal(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The process id in "<name>.json.tmp-<pid>-<n>", or nothing for any other name.
std::optional<pid_t> temporary_owner(std::string_view name)
{
    auto marker = name.rfind(temporary_marker);
    if (marker == std::string_view::npos || !name.substr(0, marker).ends_with(".json"))
        return std::nullopt;
    auto numbers = name.substr(marker + temporary_marker.size());
    auto dash = numbers.find('-');
    if (dash == std::string_view::npos || !decimal(numbers.substr(dash + 1)))
        return std::nullopt;
    auto pid = decimal(numbers.substr(0, dash));
    if (!pid || *pid == 0 || *pid > std::uint64_t(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return pid_t(*pid);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

Result<void> write_all(int fd, std::string_view data, const fs::path& path)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return system_error("cannot write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

}

Result<std::optional<std::string>> read_if_exists(const fs::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string> {};
        return system_error("cannot open", path, errno);
    }
    std::string contents;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return system_error("cannot read", path, errno);
        }
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string> { std::move(contents) };
}

namespace {

std::mutex save_failure_mutex;
SaveFailureListener save_failure_listener;

Result<void> write_whole(const fs::path& path, std::string_view contents)
{
    static std::atomic<unsigned> counter { 0 };
    std::error_code ignored;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ignored);

    fs::path temporary = path;
    temporary += std::string(temporary_marker) + std::to_string(::getpid()) + "-"
        + std::to_string(counter++);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return system_error("cannot save", path, errno);

    // Errors name the file being saved: the temporary one is gone by the time anyone reads them.
    auto written = write_all(fd.get(), contents, path);
    if (written.is_error() || ::fdatasync(fd.get()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        if (written.is_error())
            return written;
        return system_error("cannot flush", path, error_number);
    }
    if (::close(fd.release()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        return system_error("cannot close", path, error_number);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        return system_error("cannot replace", path, error_number);
    }
    return ok();
}

}

void listen_for_save_failures(SaveFailureListener listener)
{
    std::lock_guard lock(save_failure_mutex);
    save_failure_listener = std::move(listener);
}

Result<void> write_atomically(const fs::path& path, std::string_view contents)
{
    auto written = write_whole(path, contents);
    if (written.is_error()) {
        SaveFailureListener listener;
        {
            std::lock_guard lock(save_failure_mutex);
            listener = save_failure_listener;
        }
        if (listener)
            listener(path, written.error());
    }
    return written;
}

Result<fs::path> move_aside_unreadable(const fs::path& path)
{
    fs::path aside = path;
    aside += ".unreadable-" + std::to_string(clock::now_unix().value_or(0));
    // Keep every earlier copy: a second unreadable file in the same second gets a suffix.
    std::error_code error;
    for (int attempt = 1; fs::exists(aside, error) || error; ++attempt) {
        if (error)
            return Error("cannot move aside " + path.string() + ": " + error.message());
        aside = path;
        aside += ".unreadable-" + std::to_string(clock::now_unix().value_or(0)) + "-"
            + std::to_string(attempt);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return system_error("cannot move aside", path, errno);
    return aside;
}

Result<void> write_keeping_unreadable(const fs::path& path, std::string_view contents,
    const std::function<bool(std::string_view)>& readable)
{
    auto existing = read_if_exists(path);
    bool keep_aside
        = existing.is_error() || (existing.value() && readable && !readable(*existing.value()));
    if (keep_aside)
        TRY(move_aside_unreadable(path));
    return write_atomically(path, contents);
}

std::size_t remove_stale_temporaries(const fs::path& folder)
{
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        auto owner = temporary_owner(name);
        if (!owner || *owner == ::getpid() || process_exists(*owner))
            continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}
