/*
 * Each call point forwards start-up to one subsystem. Where a callback must outlive the call, the
 * lambda captures the AppHandle by value. Several call points hand a subsystem hooks into others:
 * tray refresh, client connection for the brain, the UI's token warning for the MCP server and the
 * usage scanner, and the log-credited client check. The hooks look states up with try_get each
 * time they run, so a state that is not registered yet gives a default value instead of a failure.
 */
#include "app/call_points.h"

#include "app/app_config.h"
#include "app/menu_wiring.h"

#include "brain/agent_watcher.h"
#include "brain/brain_hooks.h"
#include "brain/brain_state.h"
#include "brain/local_brain_use.h"
#include "bridge/desktop_commands.h"
#include "bridge/invoke_handler.h"
#include "local_brain/local_brain_state.h"
#include "mcp/agents_state.h"
#include "mcp/connectors.h"
#include "mcp/connectors_command.h"
#include "mcp/mcp_endpoint.h"
#include "mcp/mcp_server_state.h"
#include "petcore/life_tick.h"
#include "platform/folders.h"
#include "shell/autostart.h"
#include "shell/menu_actions.h"
#include "shell/menu_cache.h"
#include "shell/menu_refresh.h"
#include "shell/menus.h"
#include "shell/room_window.h"
#include "shell/storage_notice.h"
#include "shell/ui_config.h"
#include "shell/updater.h"
#include "shell/window_commands.h"
#include "shell/window_placement.h"
#include "support/runtime.h"
#include "usage_scan/log_walk.h"
#include "usage_scan/usage_scan_loop.h"

#include <cstdio>

namespace qm::app::call_points {

void install_autostart_plugin(AppHandle& app) { shell::install_autostart_service(app); }

void install_updater_plugin(AppHandle& app)
{
    // The endpoints and key are moved, not copied, into the settings built for this program's
    // version.
    auto settings = updater_settings();
    shell::install_updater(app,
        shell::update_settings_for_running_program(
            std::move(settings.endpoints), std::move(settings.pubkey), std::string(version)));
}

platform::CommandHandler command_dispatcher(AppHandle& app) { return bridge::invoke_handler(app); }

// The update loop runs as a coroutine on the runtime and is not awaited.
void spawn_update_loop(AppHandle& app) { app.runtime->spawn(shell::run_update_loop(app)); }

void register_brain_state(AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder)
{
    // The loaded brain state goes into the state registry, where later code finds it with
    // try_get<BrainState>.
    app.states->manage(brain::load_brain_state(data_folder, home_folder));
}

void register_local_brain_state(AppHandle& app, const std::filesystem::path& data_folder)
{
    app.states->manage(std::make_shared<local_brain::LocalBrainState>(
        local_brain::default_local_brain_settings(data_folder)));
    // What the brain's choice tasks reach above the brain.
    auto hooks = std::make_shared<brain::BrainHooks>();
    // mutable because refresh_tray_menu takes a non-const AppHandle, and the captured copy is
    // const otherwise.
    hooks->refresh_tray_menu = [app]() mutable { refresh_tray_menu(app); };
    hooks->connect_client = [app](const std::filesystem::path& home, const std::string& agent_id) {
        return mcp::connect_client_and_approve(app, home, agent_id);
    };
    app.states->manage(std::move(hooks));
}

void register_menu_cache(AppHandle& app) { shell::register_menu_cache(app, menu_wiring(app)); }

void register_ui_state(AppHandle& app, const std::filesystem::path& data_folder)
{
    shell::register_ui_state(app, data_folder);
}

void register_agents_state(AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder)
{
    mcp::register_agents_state(
        app, data_folder, home_folder, [app]() mutable { refresh_tray_menu(app); });
}

void start_mcp_server(AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder)
{
    // Reads the current value on every call. It gives 0 while the UI state is not registered.
    auto token_warn = [app]() -> std::uint64_t {
        auto ui = app.states->try_get<shell::UiState>();
        return ui ? ui->snapshot().token_warn : 0;
    };
    // The first thing a person starting the program from a terminal reads, and what tests that
    // ask for a free port read the bound one from.
    auto started = [app, home_folder, folder = data_folder.string()](std::string_view where) {
        // %.*s prints a string_view, which need not be null-terminated, using its length cast to
        // int.
        std::printf("%.*s: data folder %s; MCP endpoint %.*s\n",
            static_cast<int>(product_name.size()), product_name.data(), folder.c_str(),
            static_cast<int>(where.size()), where.data());
        // Flushed at once, so a reader on a pipe sees the line without waiting for the buffer to
        // fill.
        std::fflush(stdout);
        // The clients connected in an earlier run follow a port or token changed since.
        auto info = app.states->try_get<mcp::McpEndpointInfo>();
        // Runs only once a port is bound and a runtime exists. The refresh goes to a blocking
        // worker instead of running inside this callback.
        if (info && info->bound_port != 0 && app.runtime)
            app.runtime->spawn_blocking(
                [app, home_folder] { mcp::refresh_connections_at_start(app, home_folder); });
    };
    // The scanner reads the logs of Codex and Claude Code: their reports over MCP are not
    // credited again.
    auto counted_from_logs = [home = home_folder](std::string_view client) {
        return usage_scan::counts_client_from_logs(home, client);
    };
    mcp::start_mcp_server(app, data_folder, std::string(version), std::move(token_warn),
        std::move(started), std::move(counted_from_logs));
}

void spawn_local_brain_startup(AppHandle& app)
{
    app.runtime->spawn(brain::local_brain_startup(app));
}

void spawn_usage_scan_loop(AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder)
{
    // Same lookup as for the MCP server: the scanner reads the current value each time, or 0 when
    // there is no UI state.
    auto token_warn = [app]() -> std::uint64_t {
        auto ui = app.states->try_get<shell::UiState>();
        return ui ? ui->snapshot().token_warn : 0;
    };
    usage_scan::spawn_usage_scan_loop(app, data_folder, home_folder, std::move(token_warn));
}

void spawn_agent_watch_loop(AppHandle& app, const std::filesystem::path& home_folder)
{
    // The watch loop is a coroutine handed to the runtime and never awaited, so it runs for as
    // long as the runtime does.
    app.runtime->spawn(brain::agent_watch_loop(app, home_folder));
}

void watch_data_folder_saves(AppHandle& app, const std::filesystem::path& data_folder)
{
    shell::watch_data_folder_saves(app, data_folder);
}

void report_pointer_moves(AppHandle& app) { bridge::desktop_commands::report_pointer_moves(app); }

void show_pet_on_second_start(AppHandle& app)
{
    // app is copied into the handler, which can run at any later second start.
    app.shell->on_started_again([app] { shell::show_pet(app); });
}

void place_pet_window(
    AppHandle& app, const platform::Window& pet_window, const std::filesystem::path& data_folder)
{
    shell::place_pet_window(*app.shell, pet_window, data_folder);
    shell::install_pet_window_move_handler(pet_window, data_folder);
}

// The handle is unused: the tray menu is built by the shell alone.
Result<platform::Menu> build_tray_menu(AppHandle&) { return shell::build_tray_menu(); }

platform::MenuHandler tray_menu_handler(AppHandle& app) { return shell::tray_menu_handler(app); }

void spawn_open_settings_task(AppHandle& app) { shell::spawn_open_settings_task(app); }

void refresh_tray_menu(AppHandle& app) { shell::refresh_tray_menu(app); }

void run_pet_tick(AppHandle& app) { petcore::run_pet_tick(app); }

}
