/*
 * Turns a tray menu item id into one brain task spawned on the async runtime, so the menu handler
 * never blocks. Each task looks up the registered brain, makes its change inside with_brain_lock,
 * then refreshes the tray menu and only after that tells the shell. A task whose brain lookup
 * fails returns at once, leaving the menu and shell untouched.
 */
#include "brain/tray_brain_actions.h"

#include "brain/agent_provider.h"
#include "brain/brain_choice.h"
#include "brain/brain_hooks.h"
#include "brain/brain_options.h"
#include "support/runtime.h"

namespace qm::brain {

namespace {

// Takes the handle by value so the coroutine frame keeps its own copy after
// spawn_tray_brain_action has returned.
boost::asio::awaitable<void> choose_local_brain(AppHandle app)
{
    // The command's own answer (an installation or start error) has nowhere to go from a menu.
    auto choosing = choose_brain(app, std::string(local_option_id));
    (void)co_await std::move(choosing);
}

}

bool spawn_tray_brain_action(const AppHandle& app, std::string_view item_id)
{
    // With no runtime nothing can be spawned, so every id, known or not, answers false.
    if (!app.runtime)
        return false;
    // Exact ids are tried before the two prefixes, and a prefixed id passes on only what follows
    // the prefix: "model:small" calls choose_model with "small".
    if (item_id == local_option_id)
        app.runtime->spawn(choose_local_brain(app));
    else if (item_id == offline_option_id)
        app.runtime->spawn(switch_brain_offline(app));
    else if (item_id == "toggle-think")
        app.runtime->spawn(toggle_think(app));
    else if (item_id.starts_with(agent_option_prefix))
        app.runtime->spawn(
            choose_agent_brain(app, std::string(item_id.substr(agent_option_prefix.size()))));
    else if (item_id.starts_with(model_option_prefix))
        app.runtime->spawn(
            choose_model(app, std::string(item_id.substr(model_option_prefix.size()))));
    else
        return false;
    return true;
}

boost::asio::awaitable<void> switch_brain_offline(AppHandle app)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return;
    auto state = brain.release_value();
    // The job refers to the state through a reference; that stays valid because `state` lives in
    // this frame until the lock's await returns.
    auto job = [&state = *state] { switch_to_offline(state); };
    co_await with_brain_lock(*app.runtime, *state, std::move(job));
    // The menu is refreshed before the announcement, so a listener reacting to it already sees the
    // new menu.
    refresh_tray_menu(app);
    announce_offline_brain(*app.shell);
}

boost::asio::awaitable<void> toggle_think(AppHandle app)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return;
    auto state = brain.release_value();
    // Returning the new value from inside the lock means the announced value is the one saved, not
    // a later read.
    auto job = [&state = *state] {
        state.config.think = !state.config.think;
        save_brain_config(state);
        return state.config.think;
    };
    bool on = co_await with_brain_lock(*app.runtime, *state, std::move(job));
    refresh_tray_menu(app);
    emit_think_changed(*app.shell, on);
}

boost::asio::awaitable<void> choose_agent_brain(AppHandle app, std::string agent_id)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return;
    auto state = brain.release_value();
    // The captured references point into this coroutine's frame, which outlives the awaited job.
    auto job = [&app, &state = *state, &agent_id] {
        auto agents = agent_brain::detect_agent_clis(detection_places(app, state.home_dir));
        set_agent_provider(state, agent_id);
        return agent_label(agents, agent_id);
    };
    auto label = co_await with_brain_lock(*app.runtime, *state, std::move(job));
    // Connecting runs outside the brain lock, after the provider has been set and the label taken.
    auto connecting = connect_chosen_agent(app, agent_id);
    co_await std::move(connecting);
    refresh_tray_menu(app);
    announce_agent_brain(*app.shell, label);
}

boost::asio::awaitable<void> choose_model(AppHandle app, std::string model_id)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return;
    auto state = brain.release_value();
    auto job = [&state = *state, &model_id] { set_model(state, model_id); };
    co_await with_brain_lock(*app.runtime, *state, std::move(job));
    refresh_tray_menu(app);
    emit_model_changed(*app.shell, model_id);
}

}
