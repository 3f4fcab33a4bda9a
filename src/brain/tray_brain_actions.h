#pragma once

// The tray's brain items. The menu handler runs on the main thread and must not wait for the
// brain lock, so each item starts one short task on the async runtime; the task refreshes the
// menu before it announces the change.
//
// Threads: spawn_tray_brain_action may be called from any thread and returns at once.

#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qm::brain {

// "brain-offline", "toggle-think", "brain-local", "brain-agent:<id>" and "model:<id>": starts
// that item's task and returns true; any other id starts nothing and returns false. "brain-local"
// runs what choose_brain does for it, its answer dropped.
bool spawn_tray_brain_action(const AppHandle&, std::string_view item_id);

// The tasks themselves, for callers that want to wait for them.
boost::asio::awaitable<void> switch_brain_offline(AppHandle);
// Flips think mode and always saves it.
boost::asio::awaitable<void> toggle_think(AppHandle);
// An id that is not installed is still chosen; its label is then the id.
boost::asio::awaitable<void> choose_agent_brain(AppHandle, std::string agent_id);
boost::asio::awaitable<void> choose_model(AppHandle, std::string model_id);

}
