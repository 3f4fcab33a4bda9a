/*
 * Builds the brain option list and carries out the option the user picks. collect_brain_options
 * gathers a configuration snapshot, the agents, endpoint model ids and the local server's status.
 * choose_brain dispatches on the option id: it changes the brain configuration inside
 * with_brain_lock, and connects, installs, starts or announces outside it. resolve_brain_provider
 * settles an agent's approval, and successful paths end by refreshing the tray menu.
 */
#include "local_brain/brain_choice.h"

#include "brain/agent_provider.h"
#include "brain/brain_hooks.h"
#include "brain/endpoint_client.h"
#include "brain/tray_brain_actions.h"
#include "local_brain/local_brain_install.h"
#include "local_brain/local_brain_state.h"
#include "mcp/agents_state.h"
#include "platform/events.h"
#include "platform/folders.h"
#include "support/runtime.h"

#include <mutex>
#include <optional>

namespace qm::local_brain {

namespace {

using brain::BrainState;

boost::asio::awaitable<Result<void>> choose_local_brain(const AppHandle& app, BrainState& brain)
{
    auto local = app.states->try_get<LocalBrainState>();
    if (!local)
        co_return Error("the program is still starting: the local brain is not ready");
    // Installation is awaited only when the local brain does not count as installed. An install
    // error ends the choice before the server starts or the configuration changes.
    if (!is_local_brain_installed(local->settings)) {
        auto installing = install_local_brain(*local, app);
        auto installed = co_await std::move(installing);
        if (installed.is_error())
            co_return installed.release_error();
    }
    auto starting = start_local_brain(*local, *app.runtime);
    auto started = co_await std::move(starting);
    if (started.is_error())
        co_return started.release_error();
    // The configuration is switched only after the server has started. The announcement follows
    // once the lock is released.
    auto job = [&brain, &local] { use_local_brain(brain, local->settings); };
    co_await brain::with_brain_lock(*app.runtime, brain, std::move(job));
    platform::say_line(*app.shell, "本地大脑连接好啦！断网也能认真回答，而且不消耗云端 token～", "excited");
    co_return ok();
}

}

boost::asio::awaitable<std::vector<brain::BrainOption>> collect_brain_options(const AppHandle& app)
{
    auto state = app.states ? app.states->try_get<BrainState>() : nullptr;
    // Without a brain state or a runtime, the list is empty rather than an error.
    if (!state || !app.runtime)
        co_return std::vector<brain::BrainOption> {};
    auto snapshot_task = brain::snapshot_with_agents(app, *state, brain::WithModelSource::Yes);
    auto snapshot = co_await std::move(snapshot_task);
    const auto& config = snapshot.config;

    std::vector<std::string> models;
    // Model ids are fetched only when the snapshot names a model source. The fetch runs through
    // the runtime's offload, with the configured list timeout.
    if (const auto& source = snapshot.models) {
        auto timeout = brain::model_list_timeout(app);
        auto job = [&source, timeout] { return brain::fetch_model_ids(source->base_url, source->key, timeout); };
        models = co_await app.runtime->offload(std::move(job));
    }
    std::optional<brain::LocalBrainStatus> local_status;
    // app.states is non-null here because the brain state was found through it. Without a
    // local-brain state, the options carry no local status.
    if (auto local = app.states->try_get<LocalBrainState>())
        local_status = local_brain_status(*local);
    co_return brain::build_brain_options(config, snapshot.agents, models, local_status);
}

boost::asio::awaitable<Result<std::string>> list_brain_options(const AppHandle& app)
{
    auto collecting = collect_brain_options(app);
    auto options = co_await std::move(collecting);
    co_return brain::brain_options_json(options);
}

boost::asio::awaitable<Result<std::string>> choose_brain(const AppHandle& app, std::string id)
{
    // The call fails when the brain state is not registered.
    auto registered = brain::registered_brain(app);
    if (registered.is_error())
        co_return registered.release_error();
    auto state = registered.release_value();
    auto& runtime = *app.runtime;

    // The text after the agent prefix is the agent id. Detection, the provider change and the
    // label happen under the lock; connecting and the announcement happen after it.
    if (id.starts_with(brain::agent_option_prefix)) {
        auto agent_id = id.substr(brain::agent_option_prefix.size());
        auto job = [&app, &state = *state, &agent_id] {
            auto agents = agent_brain::detect_agent_clis(brain::detection_places(app, state.home_dir));
            brain::set_agent_provider(state, agent_id);
            return brain::agent_label(agents, agent_id);
        };
        auto label = co_await brain::with_brain_lock(runtime, *state, std::move(job));
        auto connecting = brain::connect_chosen_agent(app, agent_id);
        co_await std::move(connecting);
        brain::announce_agent_brain(*app.shell, label);
    } else if (id == brain::offline_option_id) {
        auto job = [&state = *state] { brain::switch_to_offline(state); };
        co_await brain::with_brain_lock(runtime, *state, std::move(job));
        brain::announce_offline_brain(*app.shell);
    } else if (id == brain::local_option_id) {
        auto choosing = choose_local_brain(app, *state);
        auto chosen = co_await std::move(choosing);
        if (chosen.is_error())
            co_return chosen.release_error();
    } else if (id.starts_with(brain::model_option_prefix)) {
        // The text after the model prefix is the model set. The change is announced as a
        // model-changed event.
        auto model_id = id.substr(brain::model_option_prefix.size());
        auto job = [&state = *state, &model_id] { brain::set_model(state, model_id); };
        co_await brain::with_brain_lock(runtime, *state, std::move(job));
        brain::emit_model_changed(*app.shell, model_id);
    }
    // An id that matches no branch changes nothing, but still refreshes the menu and answers null.
    brain::refresh_tray_menu(app);
    co_return std::string("null");
}

boost::asio::awaitable<Result<std::string>> resolve_brain_provider(
    const AppHandle& app, std::string agent_id, std::string agent_name, bool approved)
{
    auto registered = brain::registered_brain(app);
    if (registered.is_error())
        co_return registered.release_error();
    auto state = registered.release_value();
    auto agents = app.states->try_get<mcp::AgentsState>();
    if (!agents)
        co_return Error("the program is still starting: the agents are not ready");
    auto& runtime = *app.runtime;

    // On denial, an empty choice is passed to set_agent_provider, and false is answered without
    // connecting.
    std::optional<std::string> chosen;
    if (approved)
        chosen = agent_id;
    auto job = [&state = *state, &chosen] { brain::set_agent_provider(state, chosen); };
    co_await brain::with_brain_lock(runtime, *state, std::move(job));
    if (!approved) {
        brain::refresh_tray_menu(app);
        co_return std::string("false");
    }

    // The agent record is written under agent_name even when connecting failed. The answer reports
    // only connect_client_async's result.
    auto home = platform::home_folder();
    if (home.is_error())
        co_return home.release_error();
    auto connecting = brain::connect_client_async(app, home.release_value(), agent_id);
    bool connected = co_await std::move(connecting);
    auto record = [&agents = *agents, &agent_name] {
        agents.table.with_locked(
            [&](mcp::AgentsTable& table) { mcp::upsert_agent_record(table, agent_name, true); });
    };
    co_await runtime.offload(std::move(record));
    brain::refresh_tray_menu(app);
    co_return std::string(connected ? "true" : "false");
}

bool spawn_tray_brain_action(const AppHandle& app, std::string_view item_id)
{
    // Ids other than the local one go to the brain module's own tray handler.
    if (item_id != brain::local_option_id)
        return brain::spawn_tray_brain_action(app, item_id);
    if (!app.runtime)
        return false;
    // The task takes AppHandle by value, so its copy outlives this call, which returns once the
    // task is spawned. The choice's result, including any error, is dropped.
    auto task = [](AppHandle app) -> boost::asio::awaitable<void> {
        auto choosing = choose_brain(app, std::string(brain::local_option_id));
        (void)co_await std::move(choosing);
    };
    app.runtime->spawn(task(app));
    return true;
}

}
