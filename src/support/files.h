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
// Creates the parent folder when missing.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view contents);

// Hears every save of write_atomically that fails, with the path it was saving and the error, on
// the saving thread. One listener for the process, set at start-up; none until then.
using SaveFailureListener = std::function<void(const std::filesystem::path&, const Error&)>;
void listen_for_save_failures(SaveFailureListener);

// write_atomically, except that a file already there that cannot be read, or whose text
// `readable` refuses, is first moved aside; when it cannot be moved, nothing is written.
Result<void> write_keeping_unreadable(const std::filesystem::path& path, std::string_view contents,
    const std::function<bool(std::string_view)>& readable);

// Moves a file that exists but could not be read to "<name>.unreadable-<unix time>" beside it,
// so that writing defaults over it loses nothing. Returns the new path.
Result<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& path);

// Removes the temporary siblings ("<name>.json.tmp-<pid>-<n>") that saves left in `folder` when
// their process was killed mid-save. Only those of processes that are gone: a save in flight
// keeps its file. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}
