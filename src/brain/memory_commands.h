#pragma once

// The page commands `recall_memory` and `get_memory_info`. Each takes the pet lock to read the
// level, releases it, then takes the memories' own lock briefly: neither waits for a chat.

#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qm::brain {

// {"category":…,"content":…} or null.
boost::asio::awaitable<Result<std::string>> recall_memory(AppHandle app, std::string context);
// {"count":…,"unlocked":…,"unlock_level":6}.
boost::asio::awaitable<Result<std::string>> get_memory_info(AppHandle app);

}
