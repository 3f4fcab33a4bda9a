/*
 * Builds the MenuWiring callbacks that the shell's menus call. Each callback captures the
 * AppHandle by value and finds its state on every call. The brain menu is a coroutine that copies
 * the config under the brain lock, lets go of it and then collects options. Agent lists and
 * approval flips go through the agents table's lock. The skin callbacks share one ChosenSkin, so a
 * choice made in this run is what the list marks.
 */
#include "app/menu_wiring.h"

#include "app/app_config.h"
#include "app/skin_menu.h"
#include "brain/brain_choice.h"
#include "brain/brain_options.h"
#include "brain/brain_state.h"
#include "brain/tray_brain_actions.h"
#include "bridge/skins.h"
#include "mcp/agents_state.h"
#include "mcp/connectors_command.h"
#include "platform/folders.h"
#include "platform/resource_folder.h"
#include "shell/room_window.h"

#include <memory>

namespace qm::app {

namespace {

boost::asio::awaitable<shell::CachedMenu> brain_menu(AppHandle app)
{
    shell::CachedMenu menu;
    auto brain = app.states->try_get<brain::BrainState>();
    // Without a registered brain, the menu comes back empty instead of failing.
    if (!brain)
        co_return menu;
    {
        auto guard = co_await brain->mutex.lock();
        menu.think = brain->config.think;
        menu.status = brain::brain_status_line(brain->config);
    }
    // The options take the brain lock again themselves, and then wait for the model list.
    auto collecting = brain::collect_brain_options(app);
    for (auto& option : co_await std::move(collecting))
        menu.options.push_back({ std::move(option.id), std::move(option.label), option.checked });
    co_return menu;
}

std::optional<std::vector<shell::AgentEntry>> agent_entries(const AppHandle& app)
{
    auto agents = app.states->try_get<mcp::AgentsState>();
    // nullopt means there is no agents state at all, which is not the same as an empty list.
    if (!agents)
        return std::nullopt;
    auto records = agents->table.with_locked(
        [](const mcp::AgentsTable& table) { return mcp::list_agent_records(table); });
    std::vector<shell::AgentEntry> entries;
    for (auto& record : records)
        entries.push_back({ std::move(record.name), record.approved, record.denied });
    return entries;
}

std::optional<bool> flip_agent_approval(const AppHandle& app, std::string_view name)
{
    auto agents = app.states->try_get<mcp::AgentsState>();
    if (!agents)
        return std::nullopt;
    // The read and the write happen under one lock, so two flips cannot both see the same old
    // status. It returns the old approval, so true means the agent has just been unapproved.
    return agents->table.with_locked([&](mcp::AgentsTable& table) {
        bool approved = mcp::agent_status(table, name).approved;
        mcp::upsert_agent_record(table, name, !approved);
        return approved;
    });
}

}

shell::MenuWiring menu_wiring(const AppHandle& app)
{
    shell::MenuWiring wiring;
    wiring.brain_menu = [app] { return brain_menu(app); };
    wiring.start_brain_action
        = [app](std::string_view id) { brain::spawn_tray_brain_action(app, id); };
    wiring.agents = [app] { return agent_entries(app); };
    wiring.flip_agent_approval
        = [app](std::string_view name) { return flip_agent_approval(app, name); };
    // Looked up again on each call, and the Result of the lookup is passed straight back.
    wiring.data_folder = [] { return platform::data_folder(identifier); };
    // The skin chosen in this run decides what the lists mark; the clip pet has no skin.json.
    auto chosen = std::make_shared<ChosenSkin>();
    wiring.skin_choices = [chosen](const std::filesystem::path& data) {
        return skin_choices(data, platform::resource_folder(), chosen->get());
    };
    wiring.save_skin_config
        = [chosen](const std::filesystem::path& data, std::string_view id) -> Result<void> {
        // Remembered before saving, so the list marks the choice even when the save fails.
        chosen->set(id);
        // Choosing the clip pet returns success without touching skin.json.
        if (id == clip_pet_skin)
            return ok();
        return bridge::skins::save_skin_config(data, id);
    };
    wiring.open_settings = [app] { shell::spawn_open_settings_task(app); };
    wiring.connect_agents = [app] { mcp::connect_agents_from_tray(app); };
    return wiring;
}

}
