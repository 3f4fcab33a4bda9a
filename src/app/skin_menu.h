#pragma once

// The skins the settings menu and the room offer: the clip pet when its clips are installed, the
// built-in ones and every folder under the skins folder, with the one that shows.

#include "shell/menu_cache.h"
#include "support/result.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// The id under which the clip pet is offered. It is no skin of skin.json: with the clips
// installed the clip pet shows at every start, so choosing it writes nothing.
inline constexpr std::string_view clip_pet_skin = "clips";

// The skin chosen since the program started, if any: until one is, what shows at start does.
class ChosenSkin {
public:
    void set(std::string_view id);
    std::optional<std::string> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_id;
};

// What shows now: the skin chosen in this run; before any choice, the clip pet when its clips are
// installed, else the skin skin.json selects.
shell::SkinChoices skin_choices(const std::filesystem::path& data_folder,
    const Result<std::filesystem::path>& resource_folder, std::optional<std::string> chosen);

}
