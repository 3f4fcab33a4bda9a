#pragma once

// The page commands that list agent clients and change their approval. Each answers JSON text.
//
// Threads: resolve_agent and set_agent_approval take the agents lock briefly (any thread).
// list_agents is asynchronous: the client detection behind it may run `claude --version`, so it
// runs on the blocking pool and never holds up the main thread.

#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qm::mcp {

// [[name, approved, denied], ...]: the records except "local", plus each installed client
// without a record as [name, false, false], sorted by name.
boost::asio::awaitable<Result<std::string>> list_agents(const AppHandle&);

// The user's answer in the approval bar: records the decision and refreshes the tray menu. Fails
// while the agents state is not registered.
Result<std::string> resolve_agent(const AppHandle&, std::string name, bool approved);

// The room window's switch: as resolve_agent, but without the agents state it changes nothing
// and still refreshes the tray menu.
Result<std::string> set_agent_approval(const AppHandle&, std::string name, bool approved);

// An agent client's offer to be the chat brain, answered by the user. Approved: the agent becomes
// the brain, its MCP entry is written and the client approved; the answer says whether the entry
// was written. Denied: the automatic order, answered false. Asynchronous: the brain lock and the
// connector's file work.
boost::asio::awaitable<Result<std::string>> resolve_brain_provider(
    const AppHandle&, std::string agent_id, std::string agent_name, bool approved);

}
