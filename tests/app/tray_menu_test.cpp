/*
 * Exercises the tray menu items, the tray handler and the pet window placement against a headless
 * shell. The shell has one 360×250 "pet" window and no menu wiring. The handler acts on the
 * shell's windows directly, so each test checks window position, visibility, emitted events or the
 * exit code afterwards.
 */
#include "app/call_points.h"
#include "common/temp_home.h"
#include "platform/headless/headless_shell.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using platform::Point;
using platform::headless::HeadlessShell;

class TrayMenuTest : public ::testing::Test {
protected:
    // The window must exist before headless_window is asked for it. An assertion failure here ends
    // the test before its body runs.
    void SetUp() override
    {
        platform::WindowSpec spec;
        spec.label = "pet";
        spec.width = 360;
        spec.height = 250;
        ASSERT_FALSE(shell.create_window(spec).is_error());
        pet = shell.headless_window("pet");
    }

    testing::TempHome home;
    HeadlessShell shell;
    ManagedStates states;
    AppHandle app { &shell, &states, nullptr };
    platform::headless::HeadlessWindow* pet { nullptr };
};

TEST_F(TrayMenuTest, the_tray_menu_has_its_three_items_in_order)
{
    auto menu = call_points::build_tray_menu(app);
    ASSERT_FALSE(menu.is_error());
    std::vector<std::pair<std::string, std::string>> items;
    for (auto& item : menu.value()) {
        EXPECT_EQ(item.kind, platform::MenuItem::Kind::Action);
        EXPECT_TRUE(item.enabled);
        items.emplace_back(item.id, item.text);
    }
    EXPECT_EQ(items,
        (std::vector<std::pair<std::string, std::string>> { { "open-settings", "打开Bibo设置" },
            { "bring-pet-back", "找回Bibo" }, { "quit", "退出Bibo" } }));
}

TEST_F(TrayMenuTest, bring_pet_back_item_moves_the_pet_to_the_lower_right)
{
    ASSERT_FALSE(pet->hide().is_error());
    call_points::tray_menu_handler(app)("bring-pet-back");
    // Assuming a 1920×1080 screen: x = 1920 − 360 − 48 = 1512 and y = 1080 − 250 − 72 = 758.
    EXPECT_EQ(pet->outer_position().value(), (Point { 1920 - 360 - 48, 1080 - 250 - 72 }));
    EXPECT_TRUE(pet->is_visible().value());
    EXPECT_EQ(shell.events_named("bring-pet-back").size(), 1u);
}

TEST_F(TrayMenuTest, quit_item_ends_the_main_loop_with_code_0)
{
    call_points::tray_menu_handler(app)("quit");
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(TrayMenuTest, unknown_items_and_open_settings_without_the_menu_wiring_change_nothing)
{
    auto handler = call_points::tray_menu_handler(app);
    // Ids are matched exactly, so "QUIT" and "" do nothing. "open-settings" does nothing because
    // no menu wiring is registered.
    for (auto id : { "open-settings", "model", "", "QUIT" })
        handler(id);
    shell.drain();
    EXPECT_TRUE(shell.events().empty());
    EXPECT_FALSE(shell.exit_code().has_value());
    EXPECT_TRUE(pet->is_visible().value());
    // The pet stays at the origin where it was created.
    EXPECT_EQ(pet->outer_position().value(), (Point { 0, 0 }));
}

TEST_F(TrayMenuTest, placing_the_pet_window_installs_the_move_handler)
{
    call_points::place_pet_window(app, *pet, home.data_folder());
    // Placement leaves 96 pixels below the window instead of 72: y = 1080 − 250 − 96 = 734.
    EXPECT_EQ(pet->outer_position().value(), (Point { 1920 - 360 - 48, 1080 - 250 - 96 }));
    // Right after installing, a move falls inside the 250 ms window; closing writes it.
    pet->simulate_move({ 40, 50 });
    shell.close_all_windows();
    auto saved = files::read_if_exists(home.data_folder() / "winpos.json");
    ASSERT_FALSE(saved.is_error());
    // The position is written as a JSON array of x and y.
    EXPECT_EQ(saved.value(), "[40,50]");
}

}
}
