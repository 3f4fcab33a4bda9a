#include "shell/menu_refresh.h"

#include "shell/menus.h"
#include "support/runtime.h"

#include <atomic>
#include <memory>

namespace qm::shell {

namespace {

std::atomic<std::uint64_t> last_refresh_sequence { 0 };

boost::asio::awaitable<void> refresh_tray_menu_task(AppHandle app, std::uint64_t sequence)
{
    MenuUpdate update;
    update.sequence = sequence;
    if (auto wiring = app.states->try_get<MenuWiring>(); wiring && wiring->brain_menu) {
        auto working_out = wiring->brain_menu();
        auto brain = co_await std::move(working_out);
        update.options = std::move(brain.options);
        update.think = brain.think;
        update.status = std::move(brain.status);
    }
    auto apply = [app, update = std::move(update)]() mutable {
        apply_tray_menu_update(app, std::move(update));
    };
    app.shell->run_on_main(std::move(apply));
}

}

void refresh_tray_menu(const AppHandle& app)
{
    if (!app.runtime || !app.shell)
        return;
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
        if (!applied)
            return;
    }
    auto menu = build_tray_menu();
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
