/*
 * Tests the pet-window commands (bring back, toggle, quit) against the headless shell from the
 * shared fixture. Each command takes an app handle and answers the text "null" on success. The
 * tests then read the window's position, visibility and focus, and the events the shell recorded.
 * Error cases build a fresh shell for each case, so that the monitors, query failures and the
 * window's presence can differ. A hand-written shell whose calls all fail checks what quitting
 * does when the main loop refuses the request.
 */
#include "shell/window_commands.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

using platform::Monitor;
using platform::Point;
using testing::ShellTest;

class WindowCommandsTest : public ShellTest { };

TEST_F(WindowCommandsTest, bring_pet_back_puts_the_window_at_the_lower_right_of_the_primary_monitor)
{
    // The second monitor, index 1, is primary. The window starts far off every screen and hidden,
    // so the command must move it, show it and focus it.
    shell.set_monitors({ Monitor { "left", { -1280, 0 }, { 1280, 1024 }, 1.0 },
                           Monitor { "main", { 0, 0 }, { 1920, 1080 }, 1.0 } },
        1);
    auto& window = open_pet_window(360, 250, platform::Visibility::Hidden);
    ASSERT_FALSE(window.set_position({ -5000, -5000 }).is_error());

    EXPECT_EQ(bring_pet_back(app).value(), "null");
    // The primary monitor is 1920x1080 at the origin and the window is 360x250, so x is
    // 1920-360-48 = 1512 and y is 1080-250-72 = 758.
    EXPECT_EQ(window.outer_position().value(), (Point { 1920 - 360 - 48, 1080 - 250 - 72 }));
    EXPECT_TRUE(window.is_visible().value());
    EXPECT_TRUE(window.focused());
    // Exactly one event of that name must go out, with the same "null" payload that the command
    // returns.
    auto sent = shell.events_named("bring-pet-back");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "null");
}

TEST_F(
    WindowCommandsTest, bring_pet_back_on_a_monitor_smaller_than_the_window_stops_the_room_at_zero)
{
    // No primary argument is given here, and the expected corner shows that the only monitor is
    // used.
    shell.set_monitors({ Monitor { "narrow", { 100, 50 }, { 300, 200 }, 1.0 } });
    auto& window = open_pet_window(360, 250);
    ASSERT_FALSE(bring_pet_back(app).is_error());
    // The room across is 300-360, which is below zero, so it stops at 0 and x = 100+0-48 = 52. In
    // the same way y = 50+0-72 = -22, which is above the monitor's top edge.
    EXPECT_EQ(window.outer_position().value(), (Point { 100 - 48, 50 - 72 }));
}

TEST_F(WindowCommandsTest, without_a_primary_monitor_bring_pet_back_uses_the_window_s_own)
{
    // The list holds one screen but no primary is named. The window is first placed on that screen
    // so that its own monitor can be found.
    shell.set_monitors({ Monitor { "only", { 2000, 0 }, { 1000, 800 }, 1.0 } }, std::nullopt);
    auto& window = open_pet_window(360, 250);
    ASSERT_FALSE(window.set_position({ 2100, 100 }).is_error());
    ASSERT_FALSE(bring_pet_back(app).is_error());
    // 2000+1000-360-48 = 2592 and 800-250-72 = 478.
    EXPECT_EQ(window.outer_position().value(), (Point { 2000 + 1000 - 360 - 48, 800 - 250 - 72 }));
}

TEST_F(WindowCommandsTest, bring_pet_back_errors_leave_the_window_alone)
{
    struct Case {
        const char* name;
        bool has_window;
        std::vector<Monitor> monitors;
        std::optional<std::size_t> primary;
        bool fail_queries;
        const char* error;
    };
    // Each case fails a different lookup: the pet window, any monitor, or the monitor query
    // itself. The last case names primary index 0 while the shell is set to fail every monitor
    // query.
    const Case cases[] = {
        { "no pet window", false, { Monitor { "m", { 0, 0 }, { 1920, 1080 }, 1.0 } }, 0, false,
            "找不到宠物窗口" },
        { "no monitor at all", true, {}, std::nullopt, false, "没有可用显示器" },
        { "the shell cannot list monitors", true, {}, 0, true, "monitor query failed" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shell for each case keeps the fixture's own window and events out of the way,
        // while the handle still shares the fixture's states.
        platform::headless::HeadlessShell fresh;
        AppHandle handle { &fresh, &states, nullptr };
        fresh.set_monitors(c.monitors, c.primary);
        fresh.fail_monitor_queries(c.fail_queries);
        platform::headless::HeadlessWindow* window = nullptr;
        if (c.has_window) {
            auto spec = testing::pet_window_spec(360, 250, platform::Visibility::Hidden);
            ASSERT_FALSE(fresh.create_window(spec).is_error());
            window = fresh.headless_window("pet");
            ASSERT_FALSE(window->set_position({ 7, 8 }).is_error());
        }
        auto answer = bring_pet_back(handle);
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error().message(), c.error);
        // A failing command emits nothing. When a window exists it stays at (7,8) and hidden.
        EXPECT_TRUE(fresh.events().empty());
        if (window) {
            EXPECT_EQ(window->outer_position().value(), (Point { 7, 8 }));
            EXPECT_FALSE(window->is_visible().value());
        }
    }
}

TEST_F(WindowCommandsTest, toggle_pet_twice_returns_the_window_to_its_first_visibility)
{
    // Both starting states are run, so two toggles prove the round trip either way.
    for (auto start : { platform::Visibility::Shown, platform::Visibility::Hidden }) {
        platform::headless::HeadlessShell fresh;
        AppHandle handle { &fresh, &states, nullptr };
        auto spec = testing::pet_window_spec(360, 250, start);
        auto window = fresh.create_window(spec).value();
        bool first = window.is_visible().value();
        SCOPED_TRACE(first);
        EXPECT_EQ(toggle_pet(handle).value(), "null");
        EXPECT_EQ(window.is_visible().value(), !first);
        EXPECT_EQ(toggle_pet(handle).value(), "null");
        EXPECT_EQ(window.is_visible().value(), first);
    }
}

TEST_F(WindowCommandsTest, toggle_pet_without_the_pet_window_does_nothing)
{
    // A missing pet window is not an error: the answer is still "null" and nothing is emitted.
    EXPECT_EQ(toggle_pet(app).value(), "null");
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(WindowCommandsTest, quit_app_asks_the_main_loop_to_end_with_code_0)
{
    EXPECT_EQ(quit_app(app).value(), "null");
    // The headless shell records the requested exit code instead of ending the test process.
    EXPECT_EQ(shell.exit_code(), 0);
}

// A shell whose main loop is gone: nothing can be delivered to it.
class GoneShell final : public platform::Shell {
public:
    std::optional<platform::Window> window(std::string_view) override { return std::nullopt; }
    Result<platform::Window> create_window(const platform::WindowSpec&) override
    {
        return Error("gone");
    }
    Result<void> with_window(
        const platform::Window&, const std::function<void(platform::NativeWindow&)>&) override
    {
        return Error("gone");
    }
    Result<std::vector<Monitor>> monitors() override { return Error("gone"); }
    Result<std::optional<Monitor>> primary_monitor() override { return Error("gone"); }
    Result<void> create_tray(platform::TraySpec) override { return Error("gone"); }
    Result<void> set_tray_menu(std::string_view, platform::Menu) override { return Error("gone"); }
    Result<void> popup_menu(std::string_view, platform::Menu, platform::MenuHandler) override
    {
        return Error("gone");
    }
    void emit(std::string_view, std::string) override { }
    void run_on_main(std::function<void()>) override { }
    // Returning false tells the caller that the loop did not accept the exit request.
    bool request_exit(int) override { return false; }
    void on_started_again(std::function<void()>) override { }
};

TEST(QuitAppDeathTest, quit_app_ends_the_process_with_code_0_when_the_loop_cannot_take_the_request)
{
    // The threadsafe style re-executes the test binary for the death test, so no threads are
    // copied half-way into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GoneShell gone;
    ManagedStates states;
    AppHandle handle { &gone, &states, nullptr };
    // With the exit request refused, quit_app must end the process itself with code 0.
    EXPECT_EXIT((void)quit_app(handle), ::testing::ExitedWithCode(0), "");
}

}
}
