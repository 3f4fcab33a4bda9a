#include "app/setup.h"

#include "app/app_config.h"
#include "app/call_points.h"
#include "petcore/pet_record.h"
#include "platform/folders.h"
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm::app {

Result<void> setup_app(AppHandle& app)
{
    // No application menu bar or dock entry to give up here: the pet window skips the taskbar
    // and pager instead, which the shell applies from the window's description.
    call_points::spawn_update_loop(app);

    auto data_folder = TRY(platform::data_folder(identifier));
    // A kill during a save leaves its temporary file behind; the one-instance lock is held by now,
    // so no other copy of the program is saving into this folder, and whoever left it is gone
    // even while it is still a zombie.
    files::remove_leftover_temporaries(data_folder);
    // Before the first save: a folder that cannot be written shows with it.
    call_points::watch_data_folder_saves(app, data_folder);
    // Repaired, given today's quest, caught up and saved before anyone else can see it.
    auto pet = petcore::load_pet_state(data_folder);
    app.states->manage(std::make_shared<petcore::AppState>(std::move(pet)));

    auto home_folder = TRY(platform::home_folder());
    call_points::register_brain_state(app, data_folder, home_folder);
    call_points::register_local_brain_state(app, data_folder);
    call_points::register_menu_cache(app);
    call_points::register_ui_state(app, data_folder);
    call_points::register_agents_state(app, data_folder, home_folder);
    call_points::start_mcp_server(app, data_folder, home_folder);
    call_points::spawn_local_brain_startup(app);
    call_points::spawn_usage_scan_loop(app, data_folder, home_folder);
    call_points::spawn_agent_watch_loop(app, home_folder);

    if (auto pet_window = app.shell->window(pet_window_label))
        call_points::place_pet_window(app, *pet_window, data_folder);
    call_points::report_pointer_moves(app);
    call_points::show_pet_on_second_start(app);

    auto tray_menu = TRY(call_points::build_tray_menu(app));
    TRY(app.shell->create_tray({
        .id = "main",
        .menu = std::move(tray_menu),
        .tooltip = std::string(product_name),
        .icon_rgba = default_window_icon(),
        .on_menu_item = call_points::tray_menu_handler(app),
    }));
    call_points::refresh_tray_menu(app);

    try {
        std::thread([app]() mutable { call_points::run_pet_tick(app); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
    return ok();
}

}
