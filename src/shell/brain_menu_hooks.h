#pragma once

// Where the menus meet the brain: the option list for the menu cache and the tray's brain
// actions. The menus reach the brain only through these calls.
//
// Threads: collect_menu_brain_options runs on the async runtime; start_brain_menu_action may be
// called on any thread (the menu handler calls it on the main thread) and returns at once, the
// action running as a task of its own.

#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace qm::shell {

// One brain choice as the menus show it.
struct BrainOption {
    std::string id;
    std::string label;
    bool checked { false };
    bool operator==(const BrainOption&) const = default;
};

// The options in the brain's own order; never fails (a failed look-up gives fewer options).
boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle app);

enum class BrainMenuAction {
    SwitchOffline, // "brain-offline"
    ToggleThink,   // "toggle-think"
    ChooseLocal,   // "brain-local"
    ChooseAgent,   // "brain-agent:" + agent-program id
    ChooseModel,   // "model:" + model id
};

// Starts the action as a background task; its outcome is not reported back.
void start_brain_menu_action(const AppHandle&, BrainMenuAction, std::string argument = {});

}
