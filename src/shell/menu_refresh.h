#pragma once

// The menu refresh: works out the brain status line, the think flag and the brain options in
// the background (through the menu wiring's brain_menu), then on the main thread swaps them into
// the menu cache and gives the tray icon "main" a fresh menu.
//
// Threads: refresh_tray_menu may be called from any thread and never blocks.

#include "platform/app_handle.h"
#include "shell/menu_cache.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::shell {

inline constexpr std::string_view tray_id = "main";

// Starts a refresh on the async runtime and returns at once. Without a runtime (some tests)
// nothing happens.
void refresh_tray_menu(const AppHandle&);

struct MenuUpdate {
    // Taken when the refresh was asked for; larger is newer.
    std::uint64_t sequence { 0 };
    std::vector<MenuChoice> options;
    bool think { false };
    std::string status;
};

// Main thread: stores the update in the cache unless a newer one is there already, then replaces
// the tray icon's menu. Errors are dropped.
void apply_tray_menu_update(const AppHandle&, MenuUpdate);

}
