/*
 * Tests resolve_brain_provider through the fixture's run helper. Until an AgentsState is managed
 * the call is an error. A denial resets the provider to "auto", clears the preferred agent and
 * records no agent. An approval connects through the fixture, sets the preferred agent and records
 * the agent as approved.
 */
#include "mcp/agent_commands.h"

#include "brain/brain_task_fixture.h"
#include "common/unguarded.h"
#include "mcp/agents_state.h"

#include <gtest/gtest.h>

namespace qm::mcp {
namespace {

class BrainProviderTest : public testing::BrainTaskFixture { };

TEST_F(BrainProviderTest, a_brain_provider_approval_connects_and_records_a_denial_only_resets)
{
    // Without a managed AgentsState the command returns an error, so the state is registered
    // before any call that should succeed.
    EXPECT_TRUE(run(resolve_brain_provider(app, "codex", "Codex", true)).is_error());
    auto agents = std::make_shared<mcp::AgentsState>(
        home.data_folder() / "agents.json", std::unordered_map<std::string, mcp::AgentRecord> {});
    states.manage(agents);

    brain->config.preferred_agent = "codex";
    EXPECT_EQ(run(resolve_brain_provider(app, "codex", "Codex", false)).value(), "false");
    EXPECT_EQ(brain->config.provider, "auto");
    EXPECT_FALSE(brain->config.preferred_agent);
    EXPECT_TRUE(brain->config.onboarding_done);
    EXPECT_TRUE(qm::testing::unguarded(agents->table).agents.empty());

    // connect_answer decides the fixture's connect step: with it false, an approval still answers
    // "false". connected_ids later lists codex first, from this attempt.
    connect_answer = false;
    EXPECT_EQ(run(resolve_brain_provider(app, "codex", "Codex", true)).value(), "false");
    connect_answer = true;
    EXPECT_EQ(run(resolve_brain_provider(app, "claude-code", "Claude Code", true)).value(), "true");
    EXPECT_EQ(brain->config.preferred_agent, "claude-code");
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "codex", "claude-code" }));
    EXPECT_TRUE(qm::testing::unguarded(agents->table).agents.at("Claude Code").approved);
    EXPECT_EQ(refreshes, 3);
}

}
}
