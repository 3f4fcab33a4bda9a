#pragma once

// The two menus as data: the tray icon's three items and the settings menu that
// open_settings_menu pops up over a page window.
//
// Threads: the builders are pure; the shell attaches the menus on the main thread.

#include "platform/shell.h"
#include "shell/menu_cache.h"
#include "support/result.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::shell {

Result<platform::Menu> build_tray_menu();

struct SettingsMenuInput {
    // Copied from the menu cache.
    std::vector<MenuChoice> options;
    bool think { false };
    std::string status;
    // Nothing when the agents state is not registered.
    std::optional<std::vector<AgentEntry>> agents;
    bool autostart { false };
    // Nothing when the skins cannot be listed (no data folder): the skin submenu is left out.
    std::optional<SkinChoices> skins;
};

// Ten entries: chat, show/hide, the status line, the brain submenu, the skin submenu, the agents
// submenu, think mode, start at login, connecting the agents, quit.
platform::Menu build_settings_menu(const SettingsMenuInput&);

}
