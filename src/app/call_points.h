#pragma once

// Where start-up reaches subsystems that are wired in one by one. Each function is the single
// place its subsystem is started from; until a subsystem is built its call point does nothing
// and fakes none of its effects.

#include "platform/app_handle.h"
#include "platform/shell.h"
#include "support/result.h"

#include <filesystem>

namespace qm::app::call_points {

// Plugins, installed before the application is built; they register their own states.
void install_autostart_plugin(AppHandle&);
void install_updater_plugin(AppHandle&);

platform::CommandHandler command_dispatcher(AppHandle&);

void spawn_update_loop(AppHandle&);
// From here on a failed save into the data folder is told to the person, once.
void watch_data_folder_saves(AppHandle&, const std::filesystem::path& data_folder);
void register_brain_state(
    AppHandle&, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder);
void register_local_brain_state(AppHandle&, const std::filesystem::path& data_folder);
void register_menu_cache(AppHandle&);
void register_ui_state(AppHandle&, const std::filesystem::path& data_folder);
void register_agents_state(
    AppHandle&, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder);
void start_mcp_server(
    AppHandle&, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder);
void spawn_local_brain_startup(AppHandle&);
void spawn_usage_scan_loop(
    AppHandle&, const std::filesystem::path& data_folder, const std::filesystem::path& home_folder);
void spawn_agent_watch_loop(AppHandle&, const std::filesystem::path& home_folder);
void place_pet_window(
    AppHandle&, const platform::Window&, const std::filesystem::path& data_folder);
void report_pointer_moves(AppHandle&);
// A second start of the program shows the pet and brings it forward.
void show_pet_on_second_start(AppHandle&);
Result<platform::Menu> build_tray_menu(AppHandle&);
platform::MenuHandler tray_menu_handler(AppHandle&);
// The tray's "open-settings" item: opens the room window once it exists.
void spawn_open_settings_task(AppHandle&);
void refresh_tray_menu(AppHandle&);
// Runs on the life-tick thread for the rest of the process.
void run_pet_tick(AppHandle&);

}
