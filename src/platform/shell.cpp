#include "platform/shell.h"

#include <algorithm>

namespace qm::platform {

MenuItem MenuItem::action(std::string id, std::string text, bool enabled)
{
    return { Kind::Action, std::move(id), std::move(text), enabled, false, {} };
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled)
{
    return { Kind::Check, std::move(id), std::move(text), enabled, checked, {} };
}

MenuItem MenuItem::separator() { return { Kind::Separator, {}, {}, true, false, {} }; }

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children)
{
    return { Kind::Submenu, {}, std::move(text), true, false, std::move(children) };
}

bool PagePermissions::allows(std::string_view window_label, std::string_view operation) const
{
    auto has = [](const std::vector<std::string>& list, std::string_view value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    return has(window_labels, window_label) && has(window_operations, operation);
}

}
