#pragma once

// What the settings and tray menus reach beside and above the shell: the brain, the agent
// clients, the skins, the room window and the connectors.

#include "platform/app_handle.h"
#include "shell/menu_cache.h"

namespace qm::app {

shell::MenuWiring menu_wiring(const AppHandle&);

}
