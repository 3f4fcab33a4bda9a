#pragma once

// The skins the settings menu offers: the built-in ones and every folder under the skins folder,
// with the one skin.json selects.

#include "shell/menu_cache.h"

#include <filesystem>

namespace qm::app {

shell::SkinChoices skin_choices(const std::filesystem::path& data_folder);

}
