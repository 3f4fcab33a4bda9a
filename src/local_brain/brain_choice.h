#pragma once

// The list of brains the room page and the settings menu show, and the commands that choose one:
// an agent program, an endpoint model, the offline rules or the local model server.
//
// Threads: all awaitables run on the async runtime. The brain lock is taken for detection and the
// configuration change only; the model list, installation, server start, connectors,
// announcements and the menu refresh happen after it is released.

#include "brain/brain_options.h"
#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace qm::local_brain {

// Never fails: without a brain state the list is empty, without a local-model state it has no
// "brain-local".
boost::asio::awaitable<std::vector<brain::BrainOption>> collect_brain_options(const AppHandle&);

// Commands.
boost::asio::awaitable<Result<std::string>> list_brain_options(const AppHandle&);
// Fails only for "brain-local", with the installation's or the start's error text.
boost::asio::awaitable<Result<std::string>> choose_brain(const AppHandle&, std::string id);
// Approved: the agent becomes the brain, its MCP entry is written and the agent client approved;
// the answer says whether the entry was written. Denied: the automatic order, answered false.
boost::asio::awaitable<Result<std::string>> resolve_brain_provider(
    const AppHandle&, std::string agent_id, std::string agent_name, bool approved);

// The tray's door for every brain item: "brain-local" starts what choose_brain does for it (its
// result dropped), the others start the brain's tray tasks. False for any other id. Returns at
// once; may be called from any thread.
bool spawn_tray_brain_action(const AppHandle&, std::string_view item_id);

}
