#pragma once

// The managed menu cache: what the settings menu shows of the brain, worked out in the
// background so that opening the menu never waits for the brain lock or the network. And the
// menus' wiring: what the menus reach beside and above the shell (the brain, the agent clients,
// skins, the room window), set once when the cache is registered.
//
// Threads: the cache is locked only to copy or swap its fields.

#include "platform/app_handle.h"
#include "support/guarded.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// A brain the settings menu offers, in the brain's own order.
struct MenuChoice {
    std::string id;
    std::string label;
    bool checked { false };

    bool operator==(const MenuChoice&) const = default;
};

// What the settings menu shows of the brain.
struct CachedMenu {
    std::vector<MenuChoice> options;
    bool think { false };
    std::string status;
};

// An agent client of the agents submenu.
struct AgentEntry {
    std::string name;
    bool approved { false };
    bool denied { false };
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
    // What the menu shows of the brain, worked out on the async runtime: it may wait for the
    // brain lock and the endpoint's model list. Never fails; without a brain, nothing is shown.
    std::function<boost::asio::awaitable<CachedMenu>()> brain_menu;
    // Starts the task of a brain item ("brain-offline", "toggle-think", "brain-local",
    // "brain-agent:<id>", "model:<id>") and returns at once; any thread.
    std::function<void(std::string_view item_id)> start_brain_action;
    // The agent clients, sorted by name; nothing when there is no agents state. Main thread.
    std::function<std::optional<std::vector<AgentEntry>>()> agents;
    // Flips a client's approval, read and written under one lock so that two clicks never both
    // see the old decision. Whether it was approved before; nothing when there is no agents
    // state.
    std::function<std::optional<bool>(std::string_view name)> flip_agent_approval;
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
