#pragma once

// Making an agent program the chosen brain, or handing the choice back to the automatic order.

#include <optional>
#include <string>

namespace qm::brain {

struct BrainState;

// With an id: that program becomes the preferred agent and the provider "agent"; without: no
// preferred agent and the provider "auto". Either way the brain counts as chosen, the agent
// programs are tried again at once, and brain.json is saved. Brain lock held.
void set_agent_provider(BrainState&, std::optional<std::string> agent_id);

}
