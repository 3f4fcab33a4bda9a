#pragma once

// The agent watcher: notices agent programs installed or removed while the pet runs, writes the
// pet's MCP entry into each newly found one, tells the pages and the menu, and, as long as no
// brain was ever chosen, adopts the first one found as the brain.
//
// Threads: runs on the async runtime; each cycle takes the brain lock once for detection.

#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace qm::brain {

inline constexpr std::chrono::seconds agent_watch_first_wait { 2 };
inline constexpr std::chrono::seconds agent_watch_period { 10 };

class AgentWatcher {
public:
    // `home` is where the MCP entries of newly found programs are written.
    AgentWatcher(AppHandle app, std::filesystem::path home)
        : m_app(app)
        , m_home(std::move(home))
    {
    }

    // One pass. Nothing is sent and no file is touched when nothing changed.
    boost::asio::awaitable<void> cycle();

    // The ids seen in the last pass that changed anything.
    const std::set<std::string>& known() const { return m_known; }

private:
    AppHandle m_app;
    std::filesystem::path m_home;
    std::set<std::string> m_known;
};

// Waits 2 seconds, then runs a pass and waits 10 seconds after each, for the rest of the process.
boost::asio::awaitable<void> agent_watch_loop(AppHandle, std::filesystem::path home);

}
