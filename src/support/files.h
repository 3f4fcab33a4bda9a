#pragma once

#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::files {

// The whole file, or nothing when it does not exist. Other failures are errors.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// Replaces the file whole: writes a temporary sibling, flushes it to disk and renames it over
// the target, so a crash or a full disk leaves either the old file or the new one, never half.
// Creates the parent folder when missing. The file is the owner's alone (0600): state files hold
// the user's name, chats and memories, and brain.json the endpoint key when no credential store
// takes it.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view contents);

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
// process was killed mid-save: "<name>.json.tmp-<pid>-<n>" of write_atomically and
// "<name>.json.new-XXXXXX" of a file created only when absent. Call it only while holding the
// single-instance lock of that folder: no other process saves there then, so every such file is
// left over (its process may still be a zombie that nobody has reaped), except the saves this
// process has in flight. Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

}
