/*
 * Builds the list of brain choices and carries out a choice. Both start from a snapshot taken
 * under the brain lock. Slow work runs outside the lock: fetching the model list, installing or
 * starting the local server, and writing an agent's MCP entry. Only the configuration change
 * happens inside it. A choice id is dispatched by its prefix or exact value, and an id that
 * matches none of them changes nothing but still refreshes the menu.
 */
#include "brain/brain_choice.h"

#include "brain/agent_provider.h"
#include "brain/brain_hooks.h"
#include "brain/endpoint_client.h"
#include "brain/local_brain_use.h"
#include "local_brain/local_brain_install.h"
#include "local_brain/local_brain_state.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <optional>

namespace qm::brain {

namespace {

// Installation and start both come before the configuration is touched, so a failure in either
// returns its error with the chosen brain unchanged. An installation that is already present is
// skipped.
boost::asio::awaitable<Result<void>> choose_local_brain(const AppHandle& app, BrainState& brain)
{
    auto local = app.states->try_get<local_brain::LocalBrainState>();
    if (!local)
        co_return Error("the program is still starting: the local brain is not ready");
    if (!local_brain::is_local_brain_installed(local->settings)) {
        auto installing = local_brain::install_local_brain(*local, app);
        auto installed = co_await std::move(installing);
        if (installed.is_error())
            co_return installed.release_error();
    }
    auto starting = local_brain::start_local_brain(*local, *app.runtime);
    auto started = co_await std::move(starting);
    if (started.is_error())
        co_return started.release_error();
    auto job = [&brain, &local] { use_local_brain(brain, local->settings); };
    co_await with_brain_lock(*app.runtime, brain, std::move(job));
    platform::say_line(
        *app.shell, "本地大脑连接好啦！断网也能认真回答，而且不消耗云端 token～", "excited");
    co_return ok();
}

}

boost::asio::awaitable<std::vector<BrainOption>> collect_brain_options(const AppHandle& app)
{
    auto state = app.states ? app.states->try_get<BrainState>() : nullptr;
    if (!state || !app.runtime)
        co_return std::vector<BrainOption> {};
    auto snapshot_task = snapshot_with_agents(app, *state, WithModelSource::Yes);
    auto snapshot = co_await std::move(snapshot_task);
    const auto& config = snapshot.config;

    std::vector<std::string> models;
    // The fetch happens after the snapshot's lock is released. The reference into the snapshot
    // stays valid because the snapshot lives in this coroutine until the offloaded job finishes.
    if (const auto& source = snapshot.models) {
        auto timeout = model_list_timeout(app);
        auto job = [&source, timeout] {
            return fetch_model_ids(source->base_url, source->key, timeout);
        };
        models = co_await app.runtime->offload(std::move(job));
    }
    // Left empty when no local-brain state is registered, which leaves "brain-local" out of the
    // list.
    std::optional<LocalBrainStatus> local_status;
    if (auto local = app.states->try_get<local_brain::LocalBrainState>())
        local_status = local_brain::local_brain_status(*local);
    co_return build_brain_options(config, snapshot.agents, models, local_status);
}

boost::asio::awaitable<Result<std::string>> list_brain_options(const AppHandle& app)
{
    auto collecting = collect_brain_options(app);
    auto options = co_await std::move(collecting);
    co_return brain_options_json(options);
}

boost::asio::awaitable<Result<std::string>> choose_brain(const AppHandle& app, std::string id)
{
    auto registered = registered_brain(app);
    if (registered.is_error())
        co_return registered.release_error();
    auto state = registered.release_value();
    auto& runtime = *app.runtime;

    if (id.starts_with(agent_option_prefix)) {
        // For example "brain-agent:codex" gives "codex". Detection runs in the same locked job
        // only to find the label, which falls back to the id itself when the program is not
        // detected; the provider is set either way.
        auto agent_id = id.substr(agent_option_prefix.size());
        auto job = [&app, &state = *state, &agent_id] {
            auto agents = agent_brain::detect_agent_clis(detection_places(app, state.home_dir));
            set_agent_provider(state, agent_id);
            return agent_label(agents, agent_id);
        };
        auto label = co_await with_brain_lock(runtime, *state, std::move(job));
        // Connecting happens after the lock is released. Its outcome is ignored, so the
        // announcement follows even when no entry was written.
        auto connecting = connect_chosen_agent(app, agent_id);
        co_await std::move(connecting);
        announce_agent_brain(*app.shell, label);
    } else if (id == offline_option_id) {
        auto job = [&state = *state] { switch_to_offline(state); };
        co_await with_brain_lock(runtime, *state, std::move(job));
        announce_offline_brain(*app.shell);
    } else if (id == local_option_id) {
        auto choosing = choose_local_brain(app, *state);
        auto chosen = co_await std::move(choosing);
        if (chosen.is_error())
            co_return chosen.release_error();
    } else if (id.starts_with(model_option_prefix)) {
        // For example "model:m1" gives "m1".
        auto model_id = id.substr(model_option_prefix.size());
        auto job = [&state = *state, &model_id] { set_model(state, model_id); };
        co_await with_brain_lock(runtime, *state, std::move(job));
        emit_model_changed(*app.shell, model_id);
    }
    refresh_tray_menu(app);
    // The JSON text null is the command's answer on success.
    co_return std::string("null");
}

}
