#include "shell/room_window.h"

#include "support/runtime.h"

#include <mutex>

namespace qm::shell {

platform::WindowSpec room_window_spec()
{
    platform::WindowSpec spec;
    spec.label = std::string(room_window_label);
    spec.page = "settings.html";
    spec.title = "Bibo的小屋";
    spec.width = 480;
    spec.height = 700;
    spec.centered = true;
    spec.resizable = false;
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    return spec;
}

Result<void> show_or_create_settings_window(const AppHandle& app)
{
    // The gear button and the tray may ask at the same moment: one lookup-or-build at a time,
    // so that the second request finds the first one's window instead of failing on its label.
    static std::mutex building;
    std::lock_guard lock(building);
    if (auto existing = app.shell->window(room_window_label)) {
        (void)existing->show();
        (void)existing->set_focus();
        return ok();
    }
    TRY(app.shell->create_window(room_window_spec()));
    return ok();
}

boost::asio::awaitable<Result<std::string>> open_settings_window(AppHandle app)
{
    auto job = [app] { return show_or_create_settings_window(app); };
    auto opened = co_await app.runtime->offload(std::move(job));
    if (opened.is_error())
        co_return opened.release_error();
    co_return std::string("null");
}

void spawn_open_settings_task(AppHandle app)
{
    app.runtime->spawn_blocking([app] { (void)show_or_create_settings_window(app); });
}

}
