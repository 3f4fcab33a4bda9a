#pragma once

// The pet window's place on the screen: winpos.json, the start-up placement and the move handler
// that keeps the file up to date.

#include "platform/shell.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

inline constexpr std::string_view window_position_file_name = "winpos.json";

// "[x,y]", compact.
std::string serialize_window_position(platform::Point);
// Exactly two signed 32-bit integers in an array; anything else is no saved position.
std::optional<platform::Point> parse_window_position(std::string_view text);

// Whether a saved top-left corner leaves enough of the window on one of the monitors.
bool position_on_some_monitor(
    const std::vector<platform::Monitor>&, std::int32_t x, std::int32_t y);

// Puts the pet window where winpos.json says, or at the lower right of its monitor when that
// place is gone. Main thread, at start-up.
void place_pet_window(
    platform::Shell&, const platform::Window& pet_window, const std::filesystem::path& data_folder);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Installs the move handler on the pet window: winpos.json is written at most once per 250 ms,
// and a move dropped inside that window is written when the window closes, so the last position
// is never lost. The clock is injectable for tests.
void install_pet_window_move_handler(const platform::Window& pet_window,
    const std::filesystem::path& data_folder,
    MonotonicClock clock = std::chrono::steady_clock::now);

}
