/*
 * Shared base for the shell tests. Each test gets a temporary home, a headless shell, fresh
 * managed states and an AppHandle tying them together. It also gets helpers to open a pet window
 * and to read, write or list files in the data folder.
 */
#pragma once

#include "common/temp_home.h"
#include "platform/app_handle.h"
#include "platform/headless/headless_shell.h"
#include "support/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// Only the label, size and visibility are set; every other field keeps WindowSpec's defaults.
inline platform::WindowSpec pet_window_spec(std::uint32_t width = 360, std::uint32_t height = 250,
    platform::Visibility visibility = platform::Visibility::Shown)
{
    platform::WindowSpec spec;
    spec.label = "pet";
    spec.width = width;
    spec.height = height;
    spec.visibility = visibility;
    return spec;
}

// A headless shell with one 1920 x 1080 monitor, the managed states and a temporary HOME.
class ShellTest : public ::testing::Test {
protected:
    platform::headless::HeadlessWindow& open_pet_window(std::uint32_t width = 360,
        std::uint32_t height = 250, platform::Visibility visibility = platform::Visibility::Shown)
    {
        // Creates the window under the label pet and returns the headless window found by that
        // same label.
        EXPECT_FALSE(shell.create_window(pet_window_spec(width, height, visibility)).is_error());
        return *shell.headless_window("pet");
    }

    std::optional<std::string> data_file(const std::string& name) const
    {
        auto text = files::read_if_exists(home.data_folder() / name);
        // A read error and an absent file both come back as nullopt.
        return text.is_error() ? std::nullopt : text.value();
    }

    void write_data_file(const std::string& name, const std::string& contents) const
    {
        ASSERT_FALSE(files::write_atomically(home.data_folder() / name, contents).is_error());
    }

    // The copies of `name` kept aside as unreadable: their contents, or "(folder)" for a folder.
    std::vector<std::string> kept_aside(const std::string& name) const
    {
        std::vector<std::string> kept;
        std::error_code error;
        for (std::filesystem::directory_iterator it(home.data_folder(), error), end;
             !error && it != end; it.increment(error)) {
            // Only entries named name.unreadable-… count. A directory is reported as "(folder)"
            // rather than read as text.
            if (!it->path().filename().string().starts_with(name + ".unreadable-"))
                continue;
            auto text = files::read_if_exists(it->path());
            kept.push_back(
                std::filesystem::is_directory(it->path()) ? "(folder)" : text.value().value_or(""));
        }
        return kept;
    }

    TempHome home;
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    // No runtime is given; tests that need one build their own handle. app holds only pointers to
    // shell and states, and because it is declared last it is destroyed before them.
    AppHandle app { &shell, &states, nullptr };
};

}
