/*
 * Switches the brain's configuration to the local model server and, at start-up, upgrades, starts
 * and selects that server. use_local_brain rewrites the configuration under the caller's brain
 * lock and saves it. local_brain_startup reads the provider under a short lock, installs when
 * needed and starts the server. It then calls use_local_brain through with_brain_lock and tells
 * the shell and the tray that the options changed.
 */
#include "brain/local_brain_use.h"

#include "brain/brain_hooks.h"
#include "brain/brain_options.h"
#include "brain/endpoint_client.h"
#include "local_brain/local_brain_install.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <cstdio>
#include <system_error>

namespace qm::brain {

namespace fs = std::filesystem;

void use_local_brain(BrainState& state, const local_brain::LocalBrainSettings& settings)
{
    auto& config = state.config;
    // The endpoint the user set is kept for when they choose one of its models again.
    if (config.base_url != settings.base_url() && !names_local_server(config.base_url))
        config.user_endpoint
            = EndpointSetting { config.base_url, config.model, config.ollama_native };
    config.onboarding_done = true;
    config.preferred_agent.reset();
    config.provider = "local";
    config.base_url = settings.base_url();
    config.model = std::string(local_brain::local_model_file);
    config.api_key.clear();
    config.ollama_native = false;
    state.endpoint_retry_at = 0;
    save_brain_config(state);
}

boost::asio::awaitable<void> local_brain_startup(AppHandle app)
{
    // Either state or the runtime may not exist yet; in that case the task does nothing.
    auto local = app.states ? app.states->try_get<local_brain::LocalBrainState>() : nullptr;
    auto brain = app.states ? app.states->try_get<BrainState>() : nullptr;
    if (!local || !brain || !app.runtime)
        co_return;
    const auto& settings = local->settings;

    std::error_code error;
    // An upgrade is due when the old model file and the server program exist but the current model
    // is not installed.
    if (fs::is_regular_file(settings.old_model_path(), error)
        && fs::is_regular_file(settings.server_program(), error)
        && !local_brain::is_local_brain_installed(settings)) {
        auto guard = co_await brain->mutex.lock();
        bool uses_local = brain->config.provider == "local";
        // The lock is released before the install starts, so the download never runs while the
        // brain lock is held.
        guard.unlock();
        if (uses_local) {
            platform::say_line(*app.shell,
                "我正在把本地大脑升级到更聪明的 4B 版本，下载完成后会自动连接～", "excited");
            auto installing = local_brain::install_local_brain(*local, app);
            auto installed = co_await std::move(installing);
            // A failed upgrade is only logged; the installed check below then ends the task.
            if (installed.is_error())
                std::fprintf(stderr, "[local-brain] automatic 4B upgrade failed: %s\n",
                    installed.error().message().c_str());
        }
    }

    if (!local_brain::is_local_brain_installed(settings))
        co_return;
    auto starting = local_brain::start_local_brain(*local, *app.runtime);
    // The brain is pointed at the server only after it has started; a start error leaves the
    // configuration as it was.
    if ((co_await std::move(starting)).is_error())
        co_return;
    auto job = [&brain = *brain, &settings] { use_local_brain(brain, settings); };
    co_await with_brain_lock(*app.runtime, *brain, std::move(job));
    emit_brain_options_changed(*app.shell);
    refresh_tray_menu(app);
}

}
