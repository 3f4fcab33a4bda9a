/*
 * Answers the pages' desktop queries as JSON text made from the installed desktop's readings, and
 * forwards click-through requests to the window that made the call. Every coordinate passes
 * through number(), so a reading that is not finite becomes null and the text stays valid JSON.
 * report_pointer_moves ties the desktop's pointer callback to the cursor-moved event and switches
 * it off and on with the pet window.
 */
#include "bridge/desktop_commands.h"

#include "platform/events.h"
#include "shell/window_commands.h"
#include "support/json.h"

#include <cmath>

namespace qm::bridge::desktop_commands {

namespace {

// A float keeps its fractional part in the text ("3.0"); what is not finite is null.
json::Sorted number(double value)
{
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

}

std::string point_json(std::optional<platform::DesktopPoint> point)
{
    // A missing reading becomes {-1, -1}, which number() writes as [-1.0,-1.0].
    auto at = point.value_or(platform::DesktopPoint { -1, -1 });
    return json::Sorted::array({ number(at.x), number(at.y) }).dump();
}

std::string counts_json(platform::InputCounts counts)
{
    return json::Sorted::array({ counts.key_presses, counts.clicks }).dump();
}

std::string frontmost_json(const std::optional<platform::FrontmostWindowInfo>& info)
{
    if (!info)
        return "null";
    // Sorted keys: h, owner, w, x, y.
    json::Sorted answer { { "x", number(info->x) }, { "y", number(info->y) },
        { "w", number(info->w) }, { "h", number(info->h) }, { "owner", info->owner } };
    // With the replace handler, an owner name that is not valid UTF-8 has its bad bytes replaced
    // instead of making dump throw.
    return answer.dump(-1, ' ', false, json::Sorted::error_handler_t::replace);
}

Result<std::string> cursor_point(const AppHandle&)
{
    return point_json(platform::desktop()->cursor_point());
}

Result<std::string> mouse_left_down(const AppHandle&)
{
    return platform::desktop()->mouse_left_down() ? std::string("true") : std::string("false");
}

Result<std::string> input_activity(const AppHandle&)
{
    return counts_json(platform::desktop()->input_activity());
}

Result<std::string> frontmost_window(const AppHandle&)
{
    return frontmost_json(platform::desktop()->frontmost_window());
}

void report_pointer_moves(const AppHandle& app)
{
    // The callback copies the shell handle instead of holding the AppHandle reference.
    auto report = [shell = app.shell](platform::DesktopPoint at) {
        platform::emit_event(*shell, platform::events::cursor_moved,
            json::Sorted::array({ number(at.x), number(at.y) }));
    };
    // Reporting starts at once; if there is no pet window, it is never switched off.
    platform::desktop()->on_pointer_moved(report);
    // Only the pet page listens: while its window is hidden the pointer is not looked at.
    if (auto pet = app.shell->window(shell::pet_window_label)) {
        (void)pet->on_shown([report](bool shown) {
            // Passing nullptr clears the callback while the window is hidden, and each show
            // installs a fresh copy of report.
            platform::desktop()->on_pointer_moved(
                shown ? std::function<void(platform::DesktopPoint)>(report) : nullptr);
        });
    }
}

// The calling page's window, whose clicks pass through.
static Result<platform::Window> calling_window(const CommandContext& context)
{
    // A missing shell and an unknown label both end in the same error.
    auto window
        = context.app.shell ? context.app.shell->window(context.window_label) : std::nullopt;
    if (!window)
        return Error("no window \"" + context.window_label + "\" to pass clicks through");
    return *window;
}

Result<void> set_ignore_cursor_events(const CommandContext& context, bool ignore)
{
    // TRY returns the lookup error before any window request is made.
    return TRY(calling_window(context)).set_ignore_cursor_events(ignore);
}

Result<void> set_input_area(const CommandContext& context, std::uint32_t x, std::uint32_t y,
    std::uint32_t width, std::uint32_t height)
{
    return TRY(calling_window(context)).set_input_area({ x, y, width, height });
}
}
