/*
 * Records an agent program, or none, as the chosen brain, clears the agent retry wait, and saves
 * brain.json.
 */
#include "brain/agent_provider.h"

#include "brain/brain_state.h"

namespace qm::brain {

void set_agent_provider(BrainState& state, std::optional<std::string> agent_id)
{
    state.config.onboarding_done = true;
    state.config.provider = agent_id ? "agent" : "auto";
    state.config.preferred_agent = std::move(agent_id);
    state.agent_retry_at = 0;
    save_brain_config(state);
}

}
