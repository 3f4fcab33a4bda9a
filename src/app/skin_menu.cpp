#include "app/skin_menu.h"

#include "bridge/skins.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace qm::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> builtin_skins { "dog", "jelly", "dev-penguin" };

// The id skin.json selects, read as the pet window's loader reads it: an object with a text
// "selected", or an array of one text. Nothing when missing or unreadable.
// FIXME: the skins module keeps its reader private; use it once it is public.
std::optional<std::string> selected_in_file(const fs::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / "skin.json");
    if (text.is_error() || !text.value())
        return std::nullopt;
    auto document = json::parse(*text.value());
    if (document.is_error())
        return std::nullopt;
    const auto& root = document.value().root();
    if (root.is_object()) {
        auto found = root.find("selected");
        if (found != root.end() && found->is_string())
            return found->get<std::string>();
        return std::nullopt;
    }
    if (root.is_array() && root.size() == 1 && root[0].is_string())
        return root[0].get<std::string>();
    return std::nullopt;
}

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
    auto selected = selected_in_file(data_folder).value_or("dog");
    if (selected.empty() || selected == "default" || selected == "penguin")
        selected = "dog";
    choices.selected = std::move(selected);
    return choices;
}

}
