#pragma once

// Connecting every agent client at the user's request, from the tray or from the room window's
// command, and announcing the result through the pet.
//
// Threads: connect_agents_cmd and connect_agents_from_tray block (files and `claude mcp` runs):
// call them on the blocking pool or a thread of their own, never on the main thread. The
// command's task form does that itself and may be awaited from the runtime.

#include "mcp/connectors.h"
#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

// The port and token this run's endpoint uses: the port it bound (mcp.json may say 0) and the
// token in effect. Before start-up registered them, those of a readable mcp.json in the data
// folder of the agents state (port 0 when it has no "token" key: start-up makes one); else the
// defaults. Port 0 (the endpoint is not listening and the system was to choose, or its token is
// not made yet) connects nothing.
ConnectorEndpoint connector_endpoint(const AppHandle&);

struct Announcement {
    std::string text;
    std::string emotion;
};

// "接好啦：{labels joined by 、}！他们干活时我帮你盯着～" (excited), or the no-client line (sad),
// after a line for the files left alone because they could not be read or safely edited (sad
// when nothing was connected).
Announcement announce_connected(const ConnectReport&);

// A client the program itself connects counts as installed: approved unless the user denied it.
// True when a record changed. Takes the agents lock; call it with no other lock held.
bool approve_connected(const AppHandle&, const std::vector<std::string>& client_ids);

// connect_client for the brain, with the port and token of this run; a client connected is
// approved (and the tray menu refreshed when that changed anything).
bool connect_client_and_approve(
    const AppHandle&, const std::filesystem::path& home, std::string_view agent_id);

// Once the endpoint listens: client files holding the pet's entry follow the port and token of this
// run, and those clients are approved. Blocking: on the blocking pool.
void refresh_connections_at_start(const AppHandle&, const std::filesystem::path& home);

// The command body: connects, makes the pet say the result, asks for a tray menu refresh and
// answers the text as a JSON string. Without a home folder it answers "找不到用户目录…" and
// says nothing.
Result<std::string> connect_agents_cmd(const AppHandle&);

// The same on the blocking pool, for the command table's async rows.
boost::asio::awaitable<Result<std::string>> connect_agents_cmd_task(const AppHandle&);

// The tray's item, on its own short-lived thread: connects and says the result; no refresh.
void connect_agents_from_tray(const AppHandle&);

}
