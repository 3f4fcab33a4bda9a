#include "mcp/connectors_file.h"

#include "support/files.h"
#include "support/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int max_link_hops = 40;

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}

ClientFile read_client_file(const fs::path& path)
{
    auto contents = files::read_if_exists(path);
    if (contents.is_error())
        return { ClientFile::State::Unreadable, {} };
    if (!contents.value())
        return { ClientFile::State::Missing, {} };
    std::string text = std::move(*contents.value());
    if (text::to_valid_utf8(text) != text)
        return { ClientFile::State::Unreadable, {} };
    return { ClientFile::State::Read, std::move(text) };
}

fs::path write_target(const fs::path& path)
{
    fs::path current = path;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(current, error) || error)
            return current;
        fs::path target = fs::read_symlink(current, error);
        if (error)
            return current;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

bool replace_client_file(const fs::path& path, std::string_view text, FileSecrecy secrecy)
{
    fs::path target = write_target(path);
    struct stat original {};
    bool exists = ::stat(target.c_str(), &original) == 0;
    if (exists && !S_ISREG(original.st_mode))
        return false;

    fs::path temporary = target;
    temporary += ".pet-new";
    // A new file's permissions go through the umask; an existing file's are copied, less what
    // would let anyone but its owner read a token.
    mode_t create_mode = secrecy == FileSecrecy::Secret ? 0600 : 0644;
    mode_t kept_mode = original.st_mode & (secrecy == FileSecrecy::Secret ? 0700 : 07777);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0)
        return false;
    bool written = write_all(fd, text);
    if (written && exists)
        written = ::fchmod(fd, kept_mode) == 0;
    if (written)
        written = ::fdatasync(fd) == 0;
    if (::close(fd) != 0)
        written = false;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool write_config_with_backup(const fs::path& path, std::string_view text, FileSecrecy secrecy)
{
    fs::path target = write_target(path);
    std::error_code error;
    if (fs::exists(target, error)) {
        fs::path backup = target;
        backup += ".pet-backup";
        fs::copy_file(target, backup, fs::copy_options::overwrite_existing, error);
        // The old text may hold an older token.
        if (!error && secrecy == FileSecrecy::Secret)
            fs::permissions(backup, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, error);
    }
    return replace_client_file(target, text, secrecy);
}

}
