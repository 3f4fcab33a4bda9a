#pragma once

// Where the menus meet the brain: the option list for the menu cache and the tray's brain
// actions. The menus reach the brain only through these calls.
//
// Threads: collect_menu_brain_options runs on the async runtime; start_brain_menu_action may be
// called on any thread (the menu handler calls it on the main thread) and returns at once, the
// action running as a task of its own.

#include "brain/brain_options.h"
#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace qm::shell {

using brain::BrainOption;

// The options in the brain's own order; never fails (a failed look-up gives fewer options).
boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle app);

// For "brain-offline", "toggle-think", "brain-local", "brain-agent:<id>" and "model:<id>":
// starts that item's task and returns true; any other id starts nothing.
bool start_brain_menu_action(const AppHandle&, std::string_view item_id);

}
