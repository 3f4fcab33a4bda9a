/*
 * Tests the settings and tray menus as the app wires them, with a real agents state and a real
 * brain state registered in the fixture's managed states. The constructor gives the app handle
 * this fixture's runtime and then registers a menu cache built by menu_wiring. The helpers read
 * results back in two ways: agents_submenu builds the settings menu from a copy of that cache, and
 * said() collects the "pbp-command" events the pet spoke. Tests whose work finishes later poll the
 * cache or the events rather than checking once.
 */
#include "app/menu_wiring.h"

#include "brain/brain_state.h"
#include "common/unguarded.h"
#include "mcp/agents_state.h"
#include "shell/menu_actions.h"
#include "shell/menu_refresh.h"
#include "shell/shell_fixture.h"
#include "support/json.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm::app {
namespace {

// The menus with the program's own wiring: the brain and the agents state behind them are real.
class MenuWiringTest : public testing::ShellTest {
protected:
    MenuWiringTest()
    {
        // The app handle gets this runtime before menu_wiring(app) is called, so the wiring is
        // built from a handle that already has it.
        app.runtime = &runtime;
        shell::register_menu_cache(app, menu_wiring(app));
    }
    // Stopping the runtime in the destructor body runs before any member or base fixture is
    // destroyed, so its queued work is ended while the shell and states still exist.
    ~MenuWiringTest() override { runtime.stop(); }

    // The state saves to agents.json in the temporary data folder. Once managed, the menu wiring
    // can find it, and the returned pointer lets a test inspect the table directly.
    std::shared_ptr<mcp::AgentsState> register_agents(
        std::unordered_map<std::string, mcp::AgentRecord> records)
    {
        auto agents = std::make_shared<mcp::AgentsState>(
            home.data_folder() / "agents.json", std::move(records));
        states.manage(agents);
        return agents;
    }

    // Each entry reads "text / emotion", in the order the events were emitted.
    std::vector<std::string> said()
    {
        std::vector<std::string> lines;
        for (auto& event : shell.events_named("pbp-command")) {
            auto command = json::parse(event.payload).value().root();
            lines.push_back(command.at("text").get<std::string>() + " / "
                + command.at("emotion").get<std::string>());
        }
        return lines;
    }

    // The agents submenu's items: "id text".
    std::vector<std::string> agents_submenu()
    {
        // Builds the whole settings menu from a copy of the cache, as the shell would. Only the
        // children of the agents item are kept; if no item has that text, the result is empty.
        auto menu = shell::build_settings_menu(
            shell::settings_menu_input(app, shell::copy_menu_cache(app)));
        std::vector<std::string> items;
        for (const auto& item : menu) {
            // The item is matched by its visible text, so changing that text makes every agents
            // check here see an empty list.
            if (item.text != "Agents 接入状态")
                continue;
            for (const auto& child : item.children)
                items.push_back(child.id + " " + child.text);
        }
        return items;
    }

    Runtime runtime { 1, 1 };
};

TEST_F(MenuWiringTest, the_agents_submenu_lists_the_recorded_clients_by_name_without_local)
{
    // With no agents state managed yet, the submenu holds a single placeholder item.
    EXPECT_EQ(
        agents_submenu(), (std::vector<std::string> { "no-agents （还没有 agent 来敲过门）" }))
        << "no agents state";
    // The records are given unordered and include "local". The expected list is sorted by id,
    // leaves "local" out, and marks each record from its two flags: {true,false} ✅, {false,true}
    // ⛔, {false,false} ⏳.
    register_agents({ { "gamma", { false, false, 3 } }, { "alpha", { true, false, 1 } },
        { "beta", { false, true, 2 } }, { "local", { true, false, 1 } } });
    EXPECT_EQ(agents_submenu(),
        (std::vector<std::string> {
            "agent:alpha ✅ alpha", "agent:beta ⛔ beta", "agent:gamma ⏳ gamma" }));
}

TEST_F(MenuWiringTest, an_agent_item_flips_the_record_and_saves_it)
{
    auto agents
        = register_agents({ { "alpha", { true, false, 1 } }, { "beta", { false, true, 2 } } });
    // "gamma" has no record, so clicking it allows it and creates one. Clicking "alpha", which is
    // allowed, revokes it. Clicking "beta", which is blocked, allows it.
    shell::on_tray_menu_event(app, "agent:gamma");
    shell::on_tray_menu_event(app, "agent:alpha");
    shell::on_tray_menu_event(app, "agent:beta");
    EXPECT_EQ(said(),
        (std::vector<std::string> { "已允许「gamma」接入！ / happy",
            "已撤销「alpha」的授权 / alert", "已允许「beta」接入！ / happy" }));
    auto table = qm::testing::locked(agents->table);
    EXPECT_EQ(mcp::agent_status(*table, "gamma"), (mcp::AgentStatus { true, false }));
    EXPECT_EQ(mcp::agent_status(*table, "alpha"), (mcp::AgentStatus { false, true }));
    EXPECT_EQ(mcp::agent_status(*table, "beta"), (mcp::AgentStatus { true, false }));
    // The new record reaching agents.json shows that each click also saves the table.
    EXPECT_NE(data_file("agents.json")->find("\"gamma\""), std::string::npos);
}

TEST_F(MenuWiringTest, a_refresh_waits_for_the_brain_lock_then_fills_the_cache_and_the_tray_menu)
{
    auto brain_state = brain::load_brain_state(home.data_folder(), home.path());
    brain_state->config.provider = "offline";
    brain_state->config.think = true;
    states.manage(brain_state);

    // Without a tray icon the cache is still filled.
    auto reply = brain_state->mutex.lock_blocking();
    shell::refresh_tray_menu(app);
    // After 50 ms and a drain the cache must still be empty. This shows the refresh waits for the
    // lock rather than reading without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shell.drain();
    EXPECT_EQ(shell::copy_menu_cache(app).status, "") << "a chat reply holds the lock";
    reply.unlock();
    // Polls for up to 500 × 10 ms, about 5 s, draining the shell each time, until the status
    // appears.
    for (int i = 0; i < 500 && shell::copy_menu_cache(app).status.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shell.drain();
    }
    auto cached = shell::copy_menu_cache(app);
    // Provider "offline" shows as the offline status line, and think is copied from the config.
    EXPECT_EQ(cached.status, "🟡 当前大脑：离线小脑");
    EXPECT_TRUE(cached.think);
}

TEST_F(MenuWiringTest, brain_items_start_the_brains_own_tasks)
{
    auto brain_state = brain::load_brain_state(home.data_folder(), home.path());
    states.manage(brain_state);
    // The brain item is handled as a task, so the test polls said() for up to about 5 s.
    shell::on_tray_menu_event(app, "brain-offline");
    for (int i = 0; i < 500 && said().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(said(), (std::vector<std::string> { "切到离线小脑啦，断网也能陪你聊天～ / happy" }));
    {
        // The provider is read under the brain's own lock, so the read does not race the task that
        // switched it.
        auto guard = brain_state->mutex.lock_blocking();
        EXPECT_EQ(brain_state->config.provider, "offline");
    }
}

}
}
