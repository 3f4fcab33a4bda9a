#include "shell/window_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qm::shell {

namespace {

constexpr std::int64_t bring_back_right_margin = 48;
constexpr std::int64_t bring_back_bottom_margin = 72;

std::int32_t to_i32(std::int64_t value)
{
    return std::int32_t(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}

Result<std::string> bring_pet_back(const AppHandle& app)
{
    auto window = app.shell->window(pet_window_label);
    if (!window)
        return Error("找不到宠物窗口");

    auto monitor = TRY(app.shell->primary_monitor());
    if (!monitor) {
        auto current = window->current_monitor();
        if (current.is_error() || !current.value())
            return Error("没有可用显示器");
        monitor = current.release_value();
    }

    auto size = TRY(window->outer_size());
    auto& m = *monitor;
    // The room left over stops at 0, so a window wider than the monitor still starts 48 pixels
    // left of the monitor's edge rather than far off it.
    std::int64_t x = m.position.x
        + std::max<std::int64_t>(std::int64_t(m.size.width) - size.width, 0)
        - bring_back_right_margin;
    std::int64_t y = m.position.y
        + std::max<std::int64_t>(std::int64_t(m.size.height) - size.height, 0)
        - bring_back_bottom_margin;
    TRY(window->set_position({ to_i32(x), to_i32(y) }));

    (void)window->show();
    (void)window->set_focus();
    app.shell->emit("bring-pet-back", "null");
    return std::string("null");
}

Result<std::string> toggle_pet(const AppHandle& app)
{
    auto window = app.shell->window(pet_window_label);
    if (!window)
        return std::string("null");
    auto visible = window->is_visible();
    if (visible.is_error() || visible.value())
        (void)window->hide();
    else
        (void)window->show();
    return std::string("null");
}

void show_pet(const AppHandle& app)
{
    auto window = app.shell->window(pet_window_label);
    if (!window)
        return;
    (void)window->show();
    (void)window->set_focus();
}

Result<std::string> quit_app(const AppHandle& app)
{
    if (app.shell->request_exit(0))
        return std::string("null");
    // No main loop to take the request: end now. The display connection and the tray icon go
    // with the process; waiting on the main thread for a tidier close could hang forever.
    std::fflush(nullptr);
    std::_Exit(0);
}

}
