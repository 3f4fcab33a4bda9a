/*
 * Finds the folder of the shipped data from the executable's path: resource_folder reads
 * /proc/self/exe once and caches the outcome, an error included.
 */
#include "platform/resource_folder.h"

#include <string>

namespace qm::platform {

namespace fs = std::filesystem;

fs::path resource_folder_for(const fs::path& executable)
{
    auto folder = executable.parent_path();
    // For /usr/bin/quillmoss this tries /usr/share/quillmoss; a failed check counts as no folder,
    // so the binary's own folder is used.
    if (folder.filename() == "bin") {
        auto installed = folder.parent_path() / "share" / "quillmoss";
        std::error_code error;
        if (fs::is_directory(installed, error))
            return installed;
    }
    return folder;
}

Result<fs::path> resource_folder()
{
    static const Result<fs::path> decided = []() -> Result<fs::path> {
        std::error_code error;
        auto executable = fs::read_symlink("/proc/self/exe", error);
        if (error)
            return Error("cannot find the program's own file: " + error.message());
        return resource_folder_for(executable);
    }();
    return decided;
}

}
