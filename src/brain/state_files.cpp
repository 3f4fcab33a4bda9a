#include "brain/state_files.h"

#include "support/files.h"

#include <system_error>

namespace qm::brain {

void write_brain_file(const std::filesystem::path& data_dir, std::string_view file_name, bool& unreadable,
    std::string_view text)
{
    if (data_dir.empty())
        return;
    auto path = data_dir / file_name;
    if (unreadable) {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            if (files::move_aside_unreadable(path).is_error())
                return;
        }
        unreadable = false;
    }
    (void)files::write_atomically(path, text);
}

}
