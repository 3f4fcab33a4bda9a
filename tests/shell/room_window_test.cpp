/*
 * Checks the settings room window opened by show_or_create_settings_window. The first call builds
 * it from a fixed spec, later calls reuse and raise the same window until it is closed, and after
 * a close the next call builds a new one. A handle kept from a closed window must fail every call
 * without touching its successor. The last test drives the same opening from a Runtime, once as an
 * awaited command and once as a spawned task.
 */
#include "shell/room_window.h"
#include "shell_fixture.h"
#include "support/runtime.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace qm::shell {
namespace {

using testing::ShellTest;

class RoomWindowTest : public ShellTest { };

TEST_F(RoomWindowTest, the_first_request_builds_a_centred_frameless_transparent_480_by_700_window)
{
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    auto* window = shell.headless_window("settings");
    ASSERT_NE(window, nullptr);
    const auto& spec = window->spec();
    EXPECT_EQ(spec.page, "settings.html");
    EXPECT_EQ(spec.title, "Bibo的小屋");
    EXPECT_EQ(spec.width, 480u);
    EXPECT_EQ(spec.height, 700u);
    EXPECT_TRUE(spec.centered);
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.transparent);
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.closable);
    EXPECT_TRUE(spec.minimizable);
}

TEST_F(RoomWindowTest, a_second_request_shows_and_focuses_the_same_hidden_window)
{
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    auto* first = shell.headless_window("settings");
    // The window is hidden first, so the second request has to show it as well as focus it.
    ASSERT_FALSE(first->hide().is_error());
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    EXPECT_EQ(shell.headless_window("settings"), first);
    EXPECT_TRUE(first->is_visible().value());
    EXPECT_TRUE(first->focused());
}

TEST_F(RoomWindowTest, after_closing_the_next_request_builds_a_new_window)
{
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    ASSERT_FALSE(shell.headless_window("settings")->close().is_error());
    // After the close, the shell no longer finds a window labelled settings.
    EXPECT_FALSE(shell.window("settings"));
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    EXPECT_TRUE(shell.window("settings"));
}

TEST_F(RoomWindowTest, a_handle_kept_from_a_closed_room_reaches_neither_it_nor_the_next_room)
{
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    auto kept = shell.window("settings").value();
    ASSERT_FALSE(kept.close().is_error());
    ASSERT_FALSE(show_or_create_settings_window(app).is_error());
    auto* next = shell.headless_window("settings");
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next->id(), kept.id());

    // Maps a result to its error message, or to "(done)" when it succeeded, so a call that wrongly
    // works shows up in the comparison.
    auto failure
        = [](auto result) { return result.is_error() ? result.error().message() : "(done)"; };
    const std::vector<std::pair<const char*, std::string>> calls {
        { "hide", failure(kept.hide()) },
        { "set_position", failure(kept.set_position({ 9, 9 })) },
        { "set_always_on_top", failure(kept.set_always_on_top(false)) },
        { "is_visible", failure(kept.is_visible()) },
        { "outer_size", failure(kept.outer_size()) },
        { "on_moved", failure(kept.on_moved([](platform::Point) {})) },
        { "close", failure(kept.close()) },
    };
    for (auto& [call, message] : calls)
        EXPECT_EQ(message, "the window settings is closed") << call;
    // The stale set_position({9, 9}) and set_always_on_top(false) did not land here: the new
    // window is still visible, on top and at 0,0.
    EXPECT_TRUE(next->is_visible().value());
    EXPECT_TRUE(next->always_on_top());
    EXPECT_EQ(next->outer_position().value(), (platform::Point { 0, 0 }));
    EXPECT_FALSE(next->closed());
}

TEST_F(RoomWindowTest, the_command_and_the_tray_task_open_one_window_from_the_runtime)
{
    Runtime runtime;
    AppHandle with_runtime { &shell, &states, &runtime };
    std::promise<Result<std::string>> answered;
    // The coroutine reports through a promise, so the test thread can block on the future until
    // the runtime has run it.
    auto command = [&]() -> boost::asio::awaitable<void> {
        answered.set_value(co_await open_settings_window(with_runtime));
    };
    runtime.spawn(command());
    auto answer = answered.get_future().get();
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(answer.value(), "null");
    auto* window = shell.headless_window("settings");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(window->hide().is_error());

    spawn_open_settings_task(with_runtime);
    // Visibility is polled for up to five seconds. The runtime is stopped before checking that the
    // same window was shown again and no second one was built.
    for (int i = 0; i < 500 && !window->is_visible().value(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.stop();
    EXPECT_EQ(shell.headless_window("settings"), window);
    EXPECT_TRUE(window->is_visible().value());
}

}
}
