#pragma once

// How the brain writes its three files: whole and atomically, and never over a file that was
// found unreadable at start-up without moving that file aside first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::brain {

inline constexpr std::string_view brain_file_name = "brain.json";
inline constexpr std::string_view history_file_name = "history.json";
inline constexpr std::string_view memories_file_name = "memories.json";

// The three files hold the user's chats and memories, and brain.json the endpoint key when no
// credential store takes it: one written readable for all by an older build is made the owner's
// alone when the brain loads (every write makes it so anyway).
void keep_brain_files_private(const std::filesystem::path& data_dir);

// On an error the state in memory stays and the next write carries it; what went wrong is
// returned for the callers that report it. When the old file cannot be moved aside, nothing is
// written, so the unreadable file is never lost.
std::optional<std::string> write_brain_file(const std::filesystem::path& data_dir,
    std::string_view file_name, bool& unreadable, std::string_view text);

}
