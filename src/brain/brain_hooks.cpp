/*
 * Forwards the brain's outward calls to the BrainHooks registered among the app's states, with a
 * fallback for each call. When the hooks or a particular hook is absent, the menu refresh does
 * nothing and connecting reports false. Detection then uses the home folder's default places, and
 * the model list uses BrainHooks' default timeout of 10000 ms.
 */
#include "brain/brain_hooks.h"

#include "platform/folders.h"
#include "support/runtime.h"

namespace qm::brain {

namespace {

// Null when the app has no state registry or no BrainHooks in it.
std::shared_ptr<BrainHooks> hooks(const AppHandle& app)
{
    return app.states ? app.states->try_get<BrainHooks>() : nullptr;
}

}

void refresh_tray_menu(const AppHandle& app)
{
    if (auto found = hooks(app); found && found->refresh_tray_menu)
        found->refresh_tray_menu();
}

bool connect_client(
    const AppHandle& app, const std::filesystem::path& home, const std::string& agent_id)
{
    auto found = hooks(app);
    return found && found->connect_client && found->connect_client(home, agent_id);
}

boost::asio::awaitable<bool> connect_client_async(
    const AppHandle& app, std::filesystem::path home, std::string agent_id)
{
    // The references point at this coroutine's own copies of home and agent_id, which stay alive
    // while it awaits the offload.
    auto job = [&app, &home, &agent_id] { return connect_client(app, home, agent_id); };
    bool connected = co_await app.runtime->offload(std::move(job));
    co_return connected;
}

boost::asio::awaitable<void> connect_chosen_agent(const AppHandle& app, std::string agent_id)
{
    auto home = platform::home_folder();
    if (home.is_error())
        co_return;
    auto task = connect_client_async(app, home.release_value(), std::move(agent_id));
    (void)co_await std::move(task);
}

agent_brain::DetectionPlaces detection_places(
    const AppHandle& app, const std::filesystem::path& home)
{
    if (auto found = hooks(app); found && found->detection_places)
        return *found->detection_places;
    return agent_brain::default_detection_places(home);
}

std::chrono::milliseconds model_list_timeout(const AppHandle& app)
{
    auto found = hooks(app);
    return found ? found->model_list_timeout : BrainHooks {}.model_list_timeout;
}

}
