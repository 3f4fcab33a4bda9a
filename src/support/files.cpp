/*
 * Writes whole files by way of a temporary sibling that is flushed to disk and then renamed or
 * hard-linked over the target, and also reads files, moves unreadable ones aside and tightens
 * permissions. write_file does the work; write_atomically calls it with default options and passes
 * each failure to one process-wide listener; write_keeping_unreadable first moves aside a file
 * that cannot be read, then calls write_atomically. write_file and remove_leftover_temporaries
 * share a process-wide set of in-flight temporary paths. write_file registers each temporary
 * before opening it and drops it on every return, and the clean-up skips any path in that set.
 */
#include "support/files.h"

#include "support/clock.h"
#include "support/file_descriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {

namespace fs = std::filesystem;

namespace {

// write_file puts this between the target name and "<pid>-<n>", and is_our_temporary looks for it.
// Both must agree, or the clean-up stops finding what a killed save left behind.
constexpr std::string_view temporary_marker = ".tmp-";

// The message reads "<what> <path>: <strerror text>". Callers pass the errno they read right after
// the failing call, before anything else can change it.
Error system_error(std::string_view what, const fs::path& path, int error_number)
{
    return Error(std::string(what) + " " + path.string() + ": " + std::strerror(error_number));
}

// An empty text gives false, whereas std::all_of alone gives true on empty. So "x.json.tmp--3" and
// "x.json.tmp-3-" fail the digits test.
bool all_of(std::string_view text, bool (*wanted)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), wanted);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// OR-ing 0x20 folds ASCII capitals onto lower case, so 'Q' (0x51) becomes 'q' (0x71) and one range
// check covers both cases.
bool is_alphanumeric(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// "<name>.json.tmp-<pid>-<n>" (write_atomically) or "<name>.json.new-XXXXXX" (mkostemp).
bool is_our_temporary(std::string_view name)
{
    // rfind takes the last marker. For "state.json.tmp-123-4" the part before it is "state.json",
    // and "123-4" splits at the dash into two digit runs, so the result is true. A name that holds
    // ".tmp-" but fails here returns false without trying the second pattern.
    if (auto marker = name.rfind(temporary_marker); marker != std::string_view::npos) {
        if (!name.substr(0, marker).ends_with(".json"))
            return false;
        auto numbers = name.substr(marker + temporary_marker.size());
        auto dash = numbers.find('-');
        return dash != std::string_view::npos && all_of(numbers.substr(0, dash), is_digit)
            && all_of(numbers.substr(dash + 1), is_digit);
    }
    constexpr std::string_view created_marker = ".json.new-";
    auto marker = name.rfind(created_marker);
    if (marker == std::string_view::npos)
        return false;
    auto suffix = name.substr(marker + created_marker.size());
    // "state.json.new-a1B2c3" passes: exactly six letters or digits follow the marker.
    // "state.json.new-abc" fails on its length.
    return suffix.size() == 6 && all_of(suffix, is_alphanumeric);
}

// The temporaries this process is writing: the clean-up must not take them from under a save.
class InFlight {
public:
    void add(const fs::path& path)
    {
        std::lock_guard lock(m_mutex);
        m_paths.insert(path.string());
    }
    void remove(const fs::path& path)
    {
        std::lock_guard lock(m_mutex);
        m_paths.erase(path.string());
    }
    bool contains(const fs::path& path)
    {
        std::lock_guard lock(m_mutex);
        return m_paths.contains(path.string());
    }

private:
    std::mutex m_mutex;
    // Keyed by path.string(), so a lookup hits only when the clean-up spells the path exactly as
    // write_file built it.
    std::set<std::string> m_paths;
};

// A function-local static is built on the first call, with thread-safe initialisation, and lasts
// until the process exits. Every caller shares the one set.
InFlight& in_flight()
{
    static InFlight paths;
    return paths;
}

// write may store fewer bytes than asked, so the loop keeps writing the remainder. An interrupted
// call is retried, and a call that stores nothing is reported with the ENOSPC text.
Result<void> write_all(int fd, std::string_view data, const fs::path& path)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return system_error("cannot write", path, errno);
        }
        // A write that stores nothing would loop for ever.
        if (written == 0)
            return system_error("cannot write", path, ENOSPC);
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

}

// Reads in 16 KiB pieces until read returns 0. A missing file, or a path through something that is
// not a folder, gives an empty optional. An existing empty file gives an optional holding an empty
// string.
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

// Each relative link target is resolved against the link's own folder: "/home/u/a" pointing at
// "../b" becomes "/home/u/../b". On an error or on a non-link, the path reached so far is
// returned. After 40 hops the result may itself still be a link.
fs::path link_target(const fs::path& path)
{
    // The kernel's own limit on links followed in one lookup.
    constexpr int max_link_hops = 40;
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

Result<WriteOutcome> write_file(
    const fs::path& path, std::string_view contents, const WriteOptions& options)
{
    // Shared by every call on every thread. Being atomic, no two saves in this process draw the
    // same n, and with the pid in the name, temporaries of different processes do not collide.
    static std::atomic<unsigned> counter { 0 };
    // Links are resolved before the lstat below, so the checks look at the file that will really
    // be replaced.
    const fs::path target = options.through_links ? link_target(path) : path;
    std::error_code ignored;
    if (options.create_parent && target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored);

    struct stat existing { };
    // lstat does not follow a link. When through_links is off, a link at the target counts as
    // existing but not regular, so its mode is never kept and it is never read for a backup.
    bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && options.existing == Existing::Keep)
        return WriteOutcome::Kept;
    // Another program's file is replaced only when it is a plain file.
    if (exists && options.through_links && !S_ISREG(existing.st_mode))
        return Error("cannot save " + target.string() + ": not a regular file");
    // Example: an existing 0664 file with mask 0600 keeps 0600, and with mask 0644 keeps 0644.
    // Only the permission bits (07777) are kept.
    bool keeps_mode = exists && S_ISREG(existing.st_mode) && options.existing_mode_mask;
    mode_t mode
        = keeps_mode ? existing.st_mode & *options.existing_mode_mask & 07777 : options.mode;
    // With exact_mode, fchmod below sets the mode as computed. Otherwise the mode goes to open()
    // and the umask takes its bits off.
    bool exact_mode = keeps_mode || !options.mode_through_umask;

    if (exists && S_ISREG(existing.st_mode)
        && (options.skip_if_unchanged || options.backup_suffix)) {
        auto old = read_if_exists(target);
        bool readable = !old.is_error() && old.value();
        // Skipping needs exact_mode because under a umask the final mode is not known in advance.
        // An old file that cannot be read is neither skipped nor backed up.
        if (options.skip_if_unchanged && readable && *old.value() == contents && exact_mode
            && (existing.st_mode & 07777) == mode)
            return WriteOutcome::Unchanged;
        if (options.backup_suffix && readable) {
            auto backup = target;
            backup += *options.backup_suffix;
            WriteOptions backup_options;
            // The backup gets the intersection of the old and new modes: an old 0644 with a new
            // 0600 gives 0600. It is written with the default Replace and no backup suffix, so it
            // nests no further, and its result is dropped.
            backup_options.mode = existing.st_mode & mode & 07777;
            backup_options.create_parent = false;
            (void)write_file(backup, *old.value(), backup_options);
        }
    }

    // The temporary is a sibling of the target, for example "/x/state.json.tmp-4242-7", so the
    // final rename stays within one folder.
    fs::path temporary = target;
    if (options.fixed_temporary_suffix)
        temporary += *options.fixed_temporary_suffix;
    else
        temporary += std::string(temporary_marker) + std::to_string(::getpid()) + "-"
            + std::to_string(counter++);
    // The path is registered before the file exists, so a concurrent clean-up cannot remove it
    // between open and rename. Landed's destructor unregisters it on every return path.
    in_flight().add(temporary);
    struct Landed {
        const fs::path& temporary;
        ~Landed() { in_flight().remove(temporary); }
    } landed { temporary };
    // O_TRUNC: a file of that name can only be left over from an earlier write. O_NOFOLLOW: a
    // link planted under that name is not written through.
    FileDescriptor fd(::open(temporary.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, exact_mode ? 0600 : mode));
    if (fd.get() < 0)
        return system_error("cannot save", target, errno);
    // Unlinks the temporary so a failed save leaves only the old file. A failed open returns
    // directly because nothing was created.
    auto fail = [&](Error error) -> Result<WriteOutcome> {
        ::unlink(temporary.c_str());
        return error;
    };
    // The mode given to open() applies only to a file it creates.
    if (exact_mode && ::fchmod(fd.get(), mode) != 0)
        return fail(system_error("cannot save", target, errno));

    // Errors name the file being saved: the temporary one is gone by the time anyone reads them.
    auto written = write_all(fd.get(), contents, target);
    if (written.is_error())
        return fail(written.release_error());
    // The data reaches the disk before the rename. Otherwise a crash just after the rename could
    // leave the target name on an empty or partial file.
    if (::fdatasync(fd.get()) != 0)
        return fail(system_error("cannot flush", target, errno));
    // release() hands over the descriptor so this close is the one whose failure is checked.
    if (::close(fd.release()) != 0)
        return fail(system_error("cannot close", target, errno));
    if (options.existing == Existing::Keep) {
        // link() fails when the target exists: a file that appeared meanwhile is never replaced.
        int linked = ::link(temporary.c_str(), target.c_str());
        // errno is saved before the unlink, which may overwrite it. The temporary is removed in
        // every case: after a successful link, the target is a second name for the same data.
        int error_number = errno;
        ::unlink(temporary.c_str());
        if (linked == 0)
            return WriteOutcome::Written;
        if (error_number == EEXIST)
            return WriteOutcome::Kept;
        return system_error("cannot save", target, error_number);
    }
    // rename replaces the target in one step, so readers see either the old file or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(system_error("cannot replace", target, errno));
    return WriteOutcome::Written;
}

namespace {

std::mutex save_failure_mutex;
// Guarded by save_failure_mutex. It starts empty, so failures go unheard until a listener is set.
SaveFailureListener save_failure_listener;

}

void listen_for_save_failures(SaveFailureListener listener)
{
    std::lock_guard lock(save_failure_mutex);
    save_failure_listener = std::move(listener);
}

Result<void> write_atomically(const fs::path& path, std::string_view contents)
{
    auto written = write_file(path, contents);
    if (written.is_error()) {
        SaveFailureListener listener;
        {
            std::lock_guard lock(save_failure_mutex);
            // The listener is copied under the lock and called outside it. A listener may
            // therefore set a new listener without deadlocking, and a slow one does not block
            // other savers.
            listener = save_failure_listener;
        }
        if (listener)
            listener(path, written.error());
        return written.release_error();
    }
    return ok();
}

// A failing clock gives time 0. When "<name>.unreadable-<t>" is taken, "-1", "-2", … are tried,
// each rereading the clock. An error from exists ends the search with an error before anything is
// renamed.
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
    // What could not be read may still hold what the file holds: the user's data, a key.
    (void)restrict_to_owner(aside);
    return aside;
}

// Masking with 07700 keeps the owner's bits and the setuid, setgid and sticky bits, and clears
// group and others: 0644 becomes 0600 and 02775 becomes 02700. A file without group or other bits
// is not touched.
Result<void> restrict_to_owner(const fs::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return ok();
        return system_error("cannot look up", path, errno);
    }
    // A link is left alone: chmod would change whatever it points at.
    if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0)
        return ok();
    if (::chmod(path.c_str(), info.st_mode & 07700) != 0)
        return system_error("cannot restrict", path, errno);
    return ok();
}

Result<void> write_keeping_unreadable(const fs::path& path, std::string_view contents,
    const std::function<bool(std::string_view)>& readable)
{
    // A read error on an existing file counts as unreadable. A missing file is simply written.
    // With no `readable` given, only a read error moves the file aside. If the move fails, TRY
    // returns its error before any write.
    auto existing = read_if_exists(path);
    bool keep_aside
        = existing.is_error() || (existing.value() && readable && !readable(*existing.value()));
    if (keep_aside)
        TRY(move_aside_unreadable(path));
    return write_atomically(path, contents);
}

// Any iterator error ends the walk, and what was removed so far is counted. Folder links are not
// followed, as follow_directory_symlink is not set.
std::size_t remove_leftover_temporaries(const fs::path& folder)
{
    std::size_t removed = 0;
    std::error_code error;
    // Links are not followed: only what lies in the folder itself is ours to tidy.
    fs::recursive_directory_iterator it(
        folder, fs::directory_options::skip_permission_denied, error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (!is_our_temporary(path.filename().string()) || in_flight().contains(path))
            continue;
        struct stat info { };
        // Only regular files are removed, so a link or folder with a matching name stays. An
        // unlink that fails is skipped and not counted.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

}
