#include "app/call_points.h"

#include "app/app_config.h"

#include "brain/brain_state.h"
#include "bridge/invoke_handler.h"
#include "mcp/agents_state.h"
#include "mcp/mcp_endpoint.h"
#include "shell/ui_config.h"
#include "shell/window_commands.h"
#include "shell/window_placement.h"
#include "usage_scan/usage_scan_loop.h"

namespace qm::app::call_points {

void install_autostart_plugin(AppHandle&) { }

void install_updater_plugin(AppHandle&) { }

platform::CommandHandler command_dispatcher(AppHandle& app) { return bridge::invoke_handler(app); }

void spawn_update_loop(AppHandle&) { }

void register_brain_state(AppHandle& app, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder)
{
    app.states->manage(brain::load_brain_state(data_folder, home_folder));
}

void register_local_brain_state(AppHandle&, const std::filesystem::path&) { }

void register_menu_cache(AppHandle&) { }

void register_ui_state(AppHandle& app, const std::filesystem::path& data_folder)
{
    shell::register_ui_state(app, data_folder);
}

void register_agents_state(AppHandle& app, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder)
{
    mcp::register_agents_state(app, data_folder, home_folder, [app]() mutable { refresh_tray_menu(app); });
}

void start_mcp_server(AppHandle& app, const std::filesystem::path& data_folder)
{
    auto token_warn = [app]() -> std::uint64_t {
        auto ui = app.states->try_get<shell::UiState>();
        return ui ? ui->snapshot().token_warn : 0;
    };
    mcp::start_mcp_server(app, data_folder, std::string(version), std::move(token_warn));
}

void spawn_local_brain_startup(AppHandle&) { }

void spawn_usage_scan_loop(AppHandle& app, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder)
{
    auto token_warn = [app]() -> std::uint64_t {
        auto ui = app.states->try_get<shell::UiState>();
        return ui ? ui->snapshot().token_warn : 0;
    };
    usage_scan::spawn_usage_scan_loop(app, data_folder, home_folder, std::move(token_warn));
}

void spawn_agent_watch_loop(AppHandle&, const std::filesystem::path&) { }

void place_pet_window(AppHandle& app, platform::Window& pet_window, const std::filesystem::path& data_folder)
{
    shell::place_pet_window(*app.shell, pet_window, data_folder);
    shell::install_pet_window_move_handler(pet_window, data_folder);
}

Result<platform::Menu> build_tray_menu(AppHandle&)
{
    return platform::Menu {
        platform::MenuItem::action("open-settings", "打开Bibo设置"),
        platform::MenuItem::action("bring-pet-back", "找回Bibo"),
        platform::MenuItem::action("quit", "退出Bibo"),
    };
}

platform::MenuHandler tray_menu_handler(AppHandle& app)
{
    // Errors of menu actions are dropped: a menu has nowhere to show them.
    return [app](const std::string& item_id) mutable {
        if (item_id == "quit")
            (void)shell::quit_app(app);
        else if (item_id == "toggle")
            (void)shell::toggle_pet(app);
        else if (item_id == "bring-pet-back")
            (void)shell::bring_pet_back(app);
        else if (item_id == "open-settings")
            spawn_open_settings_task(app);
    };
}

void spawn_open_settings_task(AppHandle&) { }

void refresh_tray_menu(AppHandle&) { }

void run_pet_tick(AppHandle&) { }

}
