#include "shell/brain_menu_hooks.h"

#include "brain/tray_brain_actions.h"

namespace qm::shell {

// FIXME: the option list and the local brain's choice live with the local model runtime, which
// is not in yet; until it is, the menu offers no brain options (the "probing" line stays) and
// "brain-local" does nothing.
boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle)
{
    co_return std::vector<BrainOption> {};
}

bool start_brain_menu_action(const AppHandle& app, std::string_view item_id)
{
    if (item_id == brain::local_option_id)
        return true;
    return brain::spawn_tray_brain_action(app, item_id);
}

}
