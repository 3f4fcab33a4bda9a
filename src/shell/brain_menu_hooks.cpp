/*
 * Forwards the menus' two calls into the brain module, so the menus include no brain headers
 * beyond these hooks.
 */
#include "shell/brain_menu_hooks.h"

#include "brain/brain_choice.h"
#include "brain/tray_brain_actions.h"

namespace qm::shell {

boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle app)
{
    auto collecting = brain::collect_brain_options(app);
    co_return co_await std::move(collecting);
}

bool start_brain_menu_action(const AppHandle& app, std::string_view item_id)
{
    return brain::spawn_tray_brain_action(app, item_id);
}

}
