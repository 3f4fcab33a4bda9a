#pragma once

// What the brain's choice tasks reach that sits above the brain: the tray menu refresh and the
// connector that writes the pet's MCP entry into an agent program. The program's wiring registers
// one BrainHooks as a managed state at start-up; tests register their own to watch the calls.
// Without it nothing is refreshed or connected.
//
// Threads: the hooks are called from the async runtime, never with a state's lock held.

#include "agent_brain/agent_detection.h"
#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::brain {

struct BrainHooks {
    std::function<void()> refresh_tray_menu;
    // True when the entry is in place. Blocking (files, child programs).
    std::function<bool(const std::filesystem::path& home, const std::string& agent_id)>
        connect_client;
    // Nothing: the default places of the brain state's home folder.
    std::optional<agent_brain::DetectionPlaces> detection_places;
    // The endpoint's model list, for the whole exchange.
    std::chrono::milliseconds model_list_timeout { 10000 };
};

void refresh_tray_menu(const AppHandle&);
// False when no connector is wired. Blocking.
bool connect_client(
    const AppHandle&, const std::filesystem::path& home, const std::string& agent_id);
// The same on the blocking pool.
boost::asio::awaitable<bool> connect_client_async(
    const AppHandle&, std::filesystem::path home, std::string agent_id);
// The agent program a user chose: its MCP entry is written into the user's home folder, the
// outcome ignored; without a home folder nothing is written.
boost::asio::awaitable<void> connect_chosen_agent(const AppHandle&, std::string agent_id);

agent_brain::DetectionPlaces detection_places(const AppHandle&, const std::filesystem::path& home);
std::chrono::milliseconds model_list_timeout(const AppHandle&);

}
