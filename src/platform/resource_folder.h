#pragma once

#include "support/result.h"

#include <filesystem>

namespace qm::platform {

// The folder of the program's shipped data (clips and the like): beside the binary in a build
// tree, {prefix}/share/quillmoss when the binary is {prefix}/bin/quillmoss of an installation.
// Decided once per process, from the running executable.
Result<std::filesystem::path> resource_folder();

// The same decision for a given executable path.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable);

}
