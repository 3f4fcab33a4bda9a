#pragma once

// The list of brains the room page and the settings menu show, and the command that chooses one:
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

namespace qm::brain {

// Never fails: without a brain state the list is empty, without a local-model state it has no
// "brain-local".
boost::asio::awaitable<std::vector<BrainOption>> collect_brain_options(const AppHandle&);

// Commands.
boost::asio::awaitable<Result<std::string>> list_brain_options(const AppHandle&);
// Fails only for "brain-local", with the installation's or the start's error text.
boost::asio::awaitable<Result<std::string>> choose_brain(const AppHandle&, std::string id);

}
