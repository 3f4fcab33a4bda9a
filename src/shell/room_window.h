#pragma once

// The room window: the pet's story, growth, shop and settings page in a second window that exists
// only while the user has it open. Built on first request, shown and focused when it exists.

#include "platform/app_handle.h"
#include "platform/shell.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view room_window_label = "settings";

platform::WindowSpec room_window_spec();

// Shows and focuses the window when it exists (those errors dropped), else builds it. Blocks
// while the shell carries the work to the main thread: call it off the main thread's queue.
Result<void> show_or_create_settings_window(const AppHandle&);

// Command `open_settings_window`: "null", or the shell's error text.
boost::asio::awaitable<Result<std::string>> open_settings_window(AppHandle);

// The tray's "open-settings": the same, with the error dropped.
void spawn_open_settings_task(AppHandle);

}
