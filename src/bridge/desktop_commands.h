#pragma once

// The page commands that watch the desktop and let clicks pass through the pet. Each is one
// query of the installed desktop (or one request to the calling window) and keeps no state.

#include "bridge/command_context.h"
#include "platform/desktop.h"
#include "support/result.h"

#include <optional>
#include <string>

namespace qm::bridge::desktop_commands {

// [x, y] in desktop points; [-1.0, -1.0] when the pointer cannot be read.
Result<std::string> cursor_point(const AppHandle&);
Result<std::string> mouse_left_down(const AppHandle&);
// [key presses, left and right clicks].
Result<std::string> input_activity(const AppHandle&);
// {h, owner, w, x, y} or null.
Result<std::string> frontmost_window(const AppHandle&);
Result<void> set_ignore_cursor_events(const CommandContext&, bool ignore);
// Only that rectangle of the window (in points) takes clicks.
Result<void> set_input_area(const CommandContext&, std::uint32_t x, std::uint32_t y,
    std::uint32_t width, std::uint32_t height);

// Sends "cursor-moved" with the pointer as [x, y] in desktop points while it moves (see
// Desktop::on_pointer_moved), so that the pet page decides about click-through then instead of
// asking for the pointer all the time; not while the pet window is hidden.
void report_pointer_moves(const AppHandle&);

// The JSON answers of the three that carry numbers.
std::string point_json(std::optional<platform::DesktopPoint>);
std::string counts_json(platform::InputCounts);
std::string frontmost_json(const std::optional<platform::FrontmostWindowInfo>&);

}
