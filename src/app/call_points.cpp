#include "app/call_points.h"

namespace qm::app::call_points {

void install_autostart_plugin(AppHandle&) { }

void install_updater_plugin(AppHandle&) { }

platform::CommandHandler command_dispatcher(AppHandle&)
{
    return [](platform::PageCall) { return false; };
}

void spawn_update_loop(AppHandle&) { }

void register_brain_state(AppHandle&, const std::filesystem::path&, const std::filesystem::path&) { }

void register_local_brain_state(AppHandle&, const std::filesystem::path&) { }

void register_menu_cache(AppHandle&) { }

void register_ui_state(AppHandle&, const std::filesystem::path&) { }

void register_agents_state(AppHandle&, const std::filesystem::path&, const std::filesystem::path&) { }

void start_mcp_server(AppHandle&, const std::filesystem::path&) { }

void spawn_local_brain_startup(AppHandle&) { }

void spawn_usage_scan_loop(AppHandle&, const std::filesystem::path&, const std::filesystem::path&) { }

void spawn_agent_watch_loop(AppHandle&, const std::filesystem::path&) { }

void place_pet_window(AppHandle&, platform::Window&, const std::filesystem::path&) { }

Result<platform::Menu> build_tray_menu(AppHandle&) { return platform::Menu {}; }

platform::MenuHandler tray_menu_handler(AppHandle&)
{
    return [](const std::string&) { };
}

void refresh_tray_menu(AppHandle&) { }

void run_pet_tick(AppHandle&) { }

}
