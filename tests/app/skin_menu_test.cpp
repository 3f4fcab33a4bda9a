/*
 * Checks skin_choices, which lists the skins the skin menu offers and picks the one marked as
 * showing. It works from the data folder's skins, skin.json, any installed idle clip and the
 * choice made in this run. When an idle clip exists, either in the resources or in the user's own
 * data/anim folder, the clip pet "clips" leads the list and shows unless this run chose another
 * skin.
 */
#include "app/skin_menu.h"

#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qm::app::skin_choices;

// One scenario: whether an idle clip is installed, the skin chosen in this run if any, the
// expected ids, and the expected marked id.
struct Case {
    const char* what;
    bool clips_installed;
    std::optional<std::string> chosen;
    std::vector<std::string> ids;
    std::string selected;
};

TEST(SkinMenu, the_lists_offer_the_clip_pet_and_mark_the_pet_that_shows)
{
    qm::testing::TempHome home;
    auto data = home.data_folder();
    auto resources = home.path() / "share";
    fs::create_directories(data / "skins" / "neon");
    // A folder named like the clip pet's id is never offered twice.
    fs::create_directories(data / "skins" / "clips");
    ASSERT_FALSE(qm::files::write_atomically(data / "skin.json", "{\n  \"selected\": \"neon\"\n}")
                     .is_error());
    // Built-in skins come first, then the user's folders. The folder named "clips" is left out
    // even when no clip is installed.
    std::vector<std::string> without { "dog", "jelly", "dev-penguin", "neon" };
    std::vector<std::string> with { "clips", "dog", "jelly", "dev-penguin", "neon" };
    std::vector<Case> cases {
        { "no clips: skin.json decides", false, std::nullopt, without, "neon" },
        { "clips installed: the clip pet shows at start", true, std::nullopt, with, "clips" },
        { "a skin chosen in this run shows", true, "jelly", with, "jelly" },
        { "the clip pet chosen again", true, "clips", with, "clips" },
        { "a choice without clips", false, "dog", without, "dog" },
    };
    for (const auto& c : cases) {
        // The resources folder is rebuilt for every case, so an idle clip written in one case
        // cannot carry over into the next.
        fs::remove_all(resources);
        fs::create_directories(resources / "resources" / "anim");
        if (c.clips_installed) {
            auto idle = resources / "resources" / "anim" / "idle.mp4";
            ASSERT_FALSE(qm::files::write_atomically(idle, "mp4").is_error());
        }
        auto choices = skin_choices(data, resources, c.chosen);
        EXPECT_EQ(choices.ids, c.ids) << c.what;
        EXPECT_EQ(choices.selected, c.selected) << c.what;
    }
}

TEST(SkinMenu, the_users_own_clips_count_as_installed_clips)
{
    qm::testing::TempHome home;
    auto data = home.data_folder();
    fs::create_directories(data / "anim");
    ASSERT_FALSE(qm::files::write_atomically(data / "anim" / "idle.mp4", "mp4").is_error());
    // An error in place of the resource folder still lets data/anim/idle.mp4 count as installed
    // clips.
    auto choices = skin_choices(data, qm::Error("no resource folder"), std::nullopt);
    EXPECT_EQ(choices.ids.front(), "clips");
    EXPECT_EQ(choices.selected, "clips");
}

}
