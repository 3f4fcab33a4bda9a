#pragma once

// The managed menu cache: what the settings menu shows of the brain, worked out in the
// background so that opening the menu never waits for the brain lock or the network. And the
// menus' wiring: what the menus reach above the shell (skins, the room window, connecting the
// agent clients), set once when the cache is registered.
//
// Threads: the cache is locked only to copy or swap its fields.

#include "platform/app_handle.h"
#include "shell/brain_menu_hooks.h"
#include "support/guarded.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// What the settings menu shows of the brain.
struct CachedMenu {
    std::vector<BrainOption> options;
    bool think { false };
    std::string status;
};

struct MenuCache {
    struct Entry {
        CachedMenu menu;
        // The sequence number of the refresh whose result `menu` holds (0: none yet). A refresh
        // that finishes after a newer one has been applied is dropped.
        std::uint64_t applied_refresh { 0 };
    };
    Guarded<Entry> entry;
};

// The skins the settings menu offers and the skin chosen now.
struct SkinChoices {
    // Built-in skins first, then the folder skins.
    std::vector<std::string> ids;
    std::string selected;
};

struct MenuWiring {
    // The data folder, where skin.json and the skins folder are.
    std::function<Result<std::filesystem::path>()> data_folder;
    // The skins on offer, read from the data folder at each menu build.
    std::function<SkinChoices(const std::filesystem::path& data_folder)> skin_choices;
    // Writes skin.json selecting a skin id, keeping an unreadable one aside.
    std::function<Result<void>(const std::filesystem::path& data_folder, std::string_view skin_id)>
        save_skin_config;
    // Opens or brings forward the room window; returns at once.
    std::function<void()> open_settings;
    // Writes the pet's MCP entry into every agent client; runs on a thread of its own.
    std::function<void()> connect_agents;
};

// Registers an empty cache and the wiring (setup step).
void register_menu_cache(const AppHandle&, MenuWiring);

}
