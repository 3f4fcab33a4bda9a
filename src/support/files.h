#pragma once

#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm::files {

// The whole file, or nothing when it does not exist. Other failures are errors.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// Replaces the file whole: writes a temporary sibling, flushes it to disk and renames it over
// the target, so a crash or a full disk leaves either the old file or the new one, never half.
// Creates the parent folder when missing. The file is the owner's alone (0600): state files hold
// the user's name, chats and memories, and brain.json the endpoint key when no credential store
// takes it.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view contents);

enum class Existing {
    Replace,
    // Only-if-absent: a file already there (or one that appears meanwhile, from another
    // instance) is kept and nothing is written.
    Keep,
};

// How write_file writes; the defaults are write_atomically's.
struct WriteOptions {
    // The permissions of the file written (the umask does not apply).
    mode_t mode { 0600 };
    // The umask takes its bits off `mode`, as for a file the user's own tools create.
    bool mode_through_umask { false };
    // An existing file keeps its own permissions, less the bits outside this mask.
    std::optional<mode_t> existing_mode_mask {};
    Existing existing { Existing::Replace };
    // Nothing is written when the file already holds the text with the permissions it would get.
    bool skip_if_unchanged { false };
    // Before a file is replaced, its text is kept as "<name><suffix>" beside it: with its own
    // permissions, never wider than the new file's (the old text may hold an older secret). A
    // failed copy is ignored. A write that is skipped leaves the backup as it was.
    std::optional<std::string> backup_suffix {};
    // A symbolic link is written through: its final target is replaced and the link stays.
    bool through_links { false };
    // The temporary sibling is "<name><suffix>", reused by the next write after a crash: for
    // files in another program's folder, which nothing else tidies. Otherwise it is
    // "<name>.tmp-<pid>-<n>", which remove_leftover_temporaries finds.
    std::optional<std::string> fixed_temporary_suffix {};
    bool create_parent { true };
};

enum class WriteOutcome {
    Written,
    // skip_if_unchanged: the file already was what it would have become.
    Unchanged,
    // Existing::Keep: a file was there.
    Kept,
};

// The one writer of whole files: writes a temporary sibling, flushes it to disk and renames it
// over the target (or, for Existing::Keep, links it into place), so that a crash or a full disk
// leaves the old file or the new one, never half, and a failure leaves the old one. Errors name
// the file being written.
Result<WriteOutcome> write_file(
    const std::filesystem::path& path, std::string_view contents, const WriteOptions& = {});

// The file a write through links lands in: the path itself, or the final target of a chain of
// links.
std::filesystem::path link_target(const std::filesystem::path& path);

// Takes the group's and others' permissions off a file that an older build wrote readable for
// all. A missing file is left missing; other failures are errors.
Result<void> restrict_to_owner(const std::filesystem::path& path);

// Hears every save of write_atomically that fails, with the path it was saving and the error, on
// the saving thread. One listener for the process, set at start-up; none until then.
using SaveFailureListener = std::function<void(const std::filesystem::path&, const Error&)>;
void listen_for_save_failures(SaveFailureListener);

// write_atomically, except that a file already there that cannot be read, or whose text
// `readable` refuses, is first moved aside; when it cannot be moved, nothing is written.
Result<void> write_keeping_unreadable(const std::filesystem::path& path, std::string_view contents,
    const std::function<bool(std::string_view)>& readable);

// Moves a file that exists but could not be read to "<name>.unreadable-<unix time>" beside it,
// so that writing defaults over it loses nothing; the copy kept is the owner's alone. Returns the
// new path.
Result<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& path);

// Removes the temporary files that saves left in `folder` and the folders below it when their
// process was killed mid-save: "<name>.json.tmp-<pid>-<n>" of write_file, and
// "<name>.json.new-XXXXXX" that older builds left for a file created only when absent. Call it only
// while holding the single-instance lock of that folder: no other process saves there then, so
// every such file is left over (its process may still be a zombie that nobody has reaped), except
// the saves this process has in flight. Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

}
