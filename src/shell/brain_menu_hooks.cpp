#include "shell/brain_menu_hooks.h"

#include "brain/tray_brain_actions.h"
#include "local_brain/brain_choice.h"
#include "support/runtime.h"

namespace qm::shell {

namespace {

boost::asio::awaitable<void> choose_local_brain(AppHandle app)
{
    // The command's own answer (an installation or start error) has nowhere to go from a menu.
    auto choosing = local_brain::choose_brain(app, std::string(brain::local_option_id));
    (void)co_await std::move(choosing);
}

}

boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle app)
{
    auto collecting = local_brain::collect_brain_options(app);
    co_return co_await std::move(collecting);
}

bool start_brain_menu_action(const AppHandle& app, std::string_view item_id)
{
    if (item_id != brain::local_option_id)
        return brain::spawn_tray_brain_action(app, item_id);
    if (!app.runtime)
        return false;
    app.runtime->spawn(choose_local_brain(app));
    return true;
}

}
