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

bool PagePermissions::allows(std::string_view window_label, WindowOperation operation) const
{
    if (std::find(window_labels.begin(), window_labels.end(), window_label) == window_labels.end())
        return false;
    return window_operation_entry(operation).access == WindowAccess::Query
        || std::find(window_operations.begin(), window_operations.end(), operation)
        != window_operations.end();
}

bool PagePermissions::allows(std::string_view window_label, std::string_view operation_name) const
{
    auto operation = window_operation_named(operation_name);
    return operation && allows(window_label, *operation);
}

}
