#pragma once

// The background task that credits the tokens found in the agents' session logs to the pet,
// every 10 seconds for the life of the process.
//
// Threads: the task runs on the async runtime and does its file work on the blocking pool. The
// pet lock is taken once per credit; events go out after it is released.

#include "platform/app_handle.h"
#include "usage_scan/usage_scanner.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace qm::usage_scan {

inline constexpr std::chrono::seconds scan_interval { 10 };

// The daily token warning setting (0: off), read once per credit.
using TokenWarnReader = std::function<std::uint64_t()>;

// Credits what the scanner has due (see UsageScanner::credit_due) in one change of the pet
// record, unless the record holds that pass already; then "pet-state", the daily warning line
// when the credit crossed the threshold, and "usage-changed" with null. Nothing happens while
// the pet state is not registered. The loop calls it after the scanner's start and after every
// pass.
void credit_due_tokens(const AppHandle&, UsageScanner&, const TokenWarnReader&);

// Starts the scanner and credits what its file held pending, then forever: wait `interval`, run
// a pass, credit what it found.
boost::asio::awaitable<void> usage_scan_loop(AppHandle, std::filesystem::path data_folder,
    std::filesystem::path home_folder, TokenWarnReader,
    std::chrono::steady_clock::duration interval = scan_interval);

// Spawns usage_scan_loop on the application's runtime.
void spawn_usage_scan_loop(const AppHandle&, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder, TokenWarnReader);

}
