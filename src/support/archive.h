#pragma once

// The program's one tar reader (libarchive): the local model's runtime and the updater's release
// both arrive as tar archives, compressed with gzip (bzip2, xz and zstd are read too, by the
// library itself, never by an outside program).
//
// One set of rules keeps an archive inside the folder it is unpacked into: an entry whose name
// is absolute or climbs out with "..", a symbolic link whose target is absolute or leads out, a
// hard link to a name outside, and anything but files, folders and links refuse the whole
// archive. The "./" entry that tar writes for the folder itself is skipped. Permissions keep
// their rwx bits only; owners are never taken from the archive.
//
// Threads: blocking file work; run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>

namespace qm::archive {

struct ExtractFailure {
    enum class Problem {
        // The archive file cannot be opened: `detail` is the system's reason.
        CannotOpen,
        // It is no archive, or it is damaged, or writing an entry failed: `detail` is the
        // library's reason.
        Unreadable,
        // An entry's name leads outside the folder.
        EntryOutside,
        // A link (symbolic or hard) points outside the folder.
        LinkOutside,
        // A device, a pipe or another special file.
        UnsupportedEntry,
    };
    Problem problem { Problem::Unreadable };
    // The entry's name as the archive gives it (empty for CannotOpen).
    std::string entry;
    std::string detail;
};

// Unpacks `archive` into `destination`, which must exist. Nothing when every entry was written.
// After a failure the folder may hold part of the archive; the caller removes it.
[[nodiscard]] std::optional<ExtractFailure> extract_tar(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

}
