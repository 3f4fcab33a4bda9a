#pragma once

#include "support/result.h"

#include <filesystem>
#include <string_view>

namespace qm::platform {

// HOME, else the account's home directory from the user database.
Result<std::filesystem::path> home_folder();

// $XDG_DATA_HOME (default: the home folder's .local/share) joined with the identifier.
Result<std::filesystem::path> data_folder(std::string_view identifier);

}
