/*
 * Writes the brain's files under the data directory and narrows their permissions. An empty
 * directory means no files are kept, so both functions then do nothing.
 */
#include "brain/state_files.h"

#include "support/files.h"

#include <system_error>

namespace qm::brain {

void keep_brain_files_private(const std::filesystem::path& data_dir)
{
    if (data_dir.empty())
        return;
    // The results are discarded, and each file is tried regardless of how the others fared.
    for (auto name : { brain_file_name, history_file_name, memories_file_name })
        (void)files::restrict_to_owner(data_dir / name);
}

std::optional<std::string> write_brain_file(const std::filesystem::path& data_dir,
    std::string_view file_name, bool& unreadable, std::string_view text)
{
    if (data_dir.empty())
        return std::nullopt;
    auto path = data_dir / file_name;
    if (unreadable) {
        std::error_code error;
        // symlink_status counts a dangling link as present. After a failed move, unreadable stays
        // true, so the next write tries the move again.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            if (auto moved = files::move_aside_unreadable(path); moved.is_error())
                return moved.error().message();
        }
        unreadable = false;
    }
    if (auto written = files::write_atomically(path, text); written.is_error())
        return written.error().message();
    return std::nullopt;
}

}
