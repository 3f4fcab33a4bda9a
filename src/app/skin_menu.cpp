#include "app/skin_menu.h"

#include "bridge/skins.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace qm::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> builtin_skins { "dog", "jelly", "dev-penguin" };

}

shell::SkinChoices skin_choices(const fs::path& data_folder)
{
    shell::SkinChoices choices;
    for (auto id : builtin_skins)
        choices.ids.emplace_back(id);

    bridge::skins::SkinPlaces places { data_folder, Error("not looked at") };
    std::vector<std::string> folders;
    std::error_code error;
    for (fs::directory_iterator it(data_folder / "skins", error), end; !error && it != end;
         it.increment(error)) {
        auto name = it->path().filename().string();
        // A folder named like a built-in skin can never be loaded: the built-in one wins.
        if (std::ranges::find(builtin_skins, name) != builtin_skins.end()
            || text::to_valid_utf8(name) != name)
            continue;
        if (bridge::skins::skin_dir(places, name))
            folders.push_back(std::move(name));
    }
    std::ranges::sort(folders);
    choices.ids.insert(choices.ids.end(), folders.begin(), folders.end());

    // What the pet window shows: no file, or an old id, means the dog.
    auto selected = bridge::skins::selected_skin(data_folder).value_or("dog");
    if (selected.empty() || selected == "default" || selected == "penguin")
        selected = "dog";
    choices.selected = std::move(selected);
    return choices;
}

}
