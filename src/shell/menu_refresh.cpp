/*
 * Refreshes the tray menu in the background. Each request takes a new sequence number and spawns a
 * task on the async runtime, which reads the brain config under its lock, collects the options and
 * posts the result to the main thread. There apply_tray_menu_update stores the result in the menu
 * cache unless a newer refresh has already been applied, then rebuilds the tray menu.
 */
#include "shell/menu_refresh.h"

#include "brain/brain_state.h"
#include "shell/menu_cache.h"
#include "shell/menus.h"
#include "support/runtime.h"

#include <atomic>
#include <memory>

namespace qm::shell {

namespace {

// Shared by all refreshes; the pre-increment gives the first refresh 1, so 0 in the cache means
// none has been applied.
std::atomic<std::uint64_t> last_refresh_sequence { 0 };

boost::asio::awaitable<void> refresh_tray_menu_task(AppHandle app, std::uint64_t sequence)
{
    MenuUpdate update;
    update.sequence = sequence;
    if (auto brain = app.states->try_get<brain::BrainState>()) {
        // The guard ends with this block, so collecting options does not hold the brain lock.
        auto guard = co_await brain->mutex.lock();
        update.think = brain->config.think;
        update.status = brain_status_line(brain->config);
    }
    update.options = co_await collect_menu_brain_options(app);
    auto apply = [app, update = std::move(update)]() mutable {
        apply_tray_menu_update(app, std::move(update));
    };
    app.shell->run_on_main(std::move(apply));
}

}

std::string brain_status_line(const brain::BrainConfig& config)
{
    // The local provider is checked first and wins over a preferred agent; offline is reported
    // only when no agent is preferred.
    if (config.provider == "local")
        return "🟢 当前大脑：本地大脑（0 token）";
    if (config.preferred_agent) {
        if (*config.preferred_agent == "codex")
            return "🟢 当前大脑：Codex";
        if (*config.preferred_agent == "claude-code")
            return "🟢 当前大脑：Claude Code";
        return "🟢 当前大脑：" + *config.preferred_agent;
    }
    if (config.provider == "offline")
        return "🟡 当前大脑：离线小脑";
    return "🟢 当前大脑：模型端点（自动降级）";
}

void refresh_tray_menu(const AppHandle& app)
{
    // Without a runtime or a shell nothing is spawned.
    if (!app.runtime || !app.shell)
        return;
    // The atomic increment gives each caller on any thread its own number.
    auto sequence = ++last_refresh_sequence;
    app.runtime->spawn(refresh_tray_menu_task(app, sequence));
}

void apply_tray_menu_update(const AppHandle& app, MenuUpdate update)
{
    if (auto cache = app.states->try_get<MenuCache>()) {
        bool applied = cache->entry.with_locked([&](MenuCache::Entry& entry) {
            // A refresh that was slowed down (a model list that took its full time-out) must not
            // put back what a newer refresh replaced.
            if (update.sequence < entry.applied_refresh)
                return false;
            entry.applied_refresh = update.sequence;
            entry.menu = { std::move(update.options), update.think, std::move(update.status) };
            return true;
        });
        // Without a cache there is nothing to compare, and the tray menu is still rebuilt.
        if (!applied)
            return;
    }
    auto menu = build_tray_menu();
    // On a build error the tray keeps its old menu.
    if (menu.is_error())
        return;
    (void)app.shell->set_tray_menu(tray_id, menu.release_value());
}

void register_menu_cache(const AppHandle& app, MenuWiring wiring)
{
    app.states->manage(std::make_shared<MenuCache>());
    app.states->manage(std::make_shared<MenuWiring>(std::move(wiring)));
}

}
