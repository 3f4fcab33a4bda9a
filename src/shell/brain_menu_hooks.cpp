#include "shell/brain_menu_hooks.h"

namespace qm::shell {

// FIXME: the brain's option list and its tray actions are not built yet; until they are, the
// menu offers no brain options (the "probing" line stays) and the brain items do nothing.
boost::asio::awaitable<std::vector<BrainOption>> collect_menu_brain_options(AppHandle)
{
    co_return std::vector<BrainOption> {};
}

void start_brain_menu_action(const AppHandle&, BrainMenuAction, std::string) { }

}
