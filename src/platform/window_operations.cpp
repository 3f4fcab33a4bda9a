/*
 * Looks an operation up by its page-facing name, scanning the operation table in order.
 */
#include "platform/window_operations.h"

namespace qm::platform {

std::optional<WindowOperation> window_operation_named(std::string_view name)
{
    for (auto& entry : window_operations)
        if (entry.name == name)
            return entry.operation;
    return std::nullopt;
}

}
