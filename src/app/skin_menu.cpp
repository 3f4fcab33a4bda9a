/*
 * Lists the skin ids the menus offer and picks the one to mark as selected. ChosenSkin keeps the
 * id chosen in this run behind a mutex, so set and get can be called from separate threads.
 * skin_choices takes a copy of that id and otherwise falls back to the clips, then to skin.json.
 * The ids come in a fixed order: the clip pet when any clip folder has idle.mp4, the three
 * built-in skins, then valid user folders sorted by name.
 */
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

void ChosenSkin::set(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    m_id = std::string(id);
}

std::optional<std::string> ChosenSkin::get() const
{
    std::lock_guard lock(m_mutex);
    return m_id;
}

shell::SkinChoices skin_choices(const fs::path& data_folder,
    const Result<fs::path>& resource_folder, std::optional<std::string> chosen)
{
    shell::SkinChoices choices;
    bridge::skins::SkinPlaces clip_places { data_folder, resource_folder };
    bool clips = false;
    // One folder holding idle.mp4 is enough. A filesystem error counts as no file.
    for (const auto& folder : bridge::skins::find_anim_dir(clip_places)) {
        std::error_code error;
        clips = clips || fs::is_regular_file(folder / "idle.mp4", error);
    }
    if (clips)
        choices.ids.emplace_back(clip_pet_skin);
    for (auto id : builtin_skins)
        choices.ids.emplace_back(id);

    // User skins are checked against the data folder alone; the resource folder is passed as an
    // error.
    bridge::skins::SkinPlaces places { data_folder, Error("not looked at") };
    std::vector<std::string> folders;
    std::error_code error;
    // An error ends the walk quietly, so a missing skins folder just yields no user skins.
    for (fs::directory_iterator it(data_folder / "skins", error), end; !error && it != end;
         it.increment(error)) {
        auto name = it->path().filename().string();
        // A folder named like a built-in skin can never be loaded: the built-in one wins.
        if (std::ranges::find(builtin_skins, name) != builtin_skins.end() || name == clip_pet_skin
            || text::to_valid_utf8(name) != name)
            continue;
        if (bridge::skins::skin_dir(places, name))
            folders.push_back(std::move(name));
    }
    // Sorted so the menu order does not depend on the order in which the directory is read.
    std::ranges::sort(folders);
    choices.ids.insert(choices.ids.end(), folders.begin(), folders.end());

    // A choice made in this run wins over both the clips and skin.json.
    if (chosen) {
        choices.selected = std::move(*chosen);
        return choices;
    }
    if (clips) {
        choices.selected = std::string(clip_pet_skin);
        return choices;
    }
    // What the pet window shows: no file, or an old id, means the dog.
    auto selected = bridge::skins::selected_skin(data_folder).value_or("dog");
    // An empty id is treated like a missing file.
    if (selected.empty() || selected == "default" || selected == "penguin")
        selected = "dog";
    choices.selected = std::move(selected);
    return choices;
}

}
