#pragma once

// The operations a page may ask of its own window, by the names the pages use for them
// (web/src/shared/native.js, which a native test holds to this list). Queries only read and are
// open to every window of a permission grant; changes must be named in the grant as well.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::platform {

enum class WindowOperation {
    OuterPosition,
    OuterSize,
    ScaleFactor,
    IsVisible,
    CurrentMonitor,
    PrimaryMonitor,
    AvailableMonitors,
    SetPosition,
    SetSize,
    SetAlwaysOnTop,
    Show,
    Hide,
    SetFocus,
    StartDragging,
    Close,
};

enum class WindowAccess {
    Query,
    Change,
};

struct WindowOperationEntry {
    WindowOperation operation;
    std::string_view name;
    WindowAccess access;
};

// In the order of the enum: a backend's table of handlers follows it line by line.
// clang-format off
inline constexpr std::array window_operations {
    WindowOperationEntry { WindowOperation::OuterPosition,     "outer_position",     WindowAccess::Query },
    WindowOperationEntry { WindowOperation::OuterSize,         "outer_size",         WindowAccess::Query },
    WindowOperationEntry { WindowOperation::ScaleFactor,       "scale_factor",       WindowAccess::Query },
    WindowOperationEntry { WindowOperation::IsVisible,         "is_visible",         WindowAccess::Query },
    WindowOperationEntry { WindowOperation::CurrentMonitor,    "current_monitor",    WindowAccess::Query },
    WindowOperationEntry { WindowOperation::PrimaryMonitor,    "primary_monitor",    WindowAccess::Query },
    WindowOperationEntry { WindowOperation::AvailableMonitors, "available_monitors", WindowAccess::Query },
    WindowOperationEntry { WindowOperation::SetPosition,       "set_position",       WindowAccess::Change },
    WindowOperationEntry { WindowOperation::SetSize,           "set_size",           WindowAccess::Change },
    WindowOperationEntry { WindowOperation::SetAlwaysOnTop,    "set_always_on_top",  WindowAccess::Change },
    WindowOperationEntry { WindowOperation::Show,              "show",               WindowAccess::Change },
    WindowOperationEntry { WindowOperation::Hide,              "hide",               WindowAccess::Change },
    WindowOperationEntry { WindowOperation::SetFocus,          "set_focus",          WindowAccess::Change },
    WindowOperationEntry { WindowOperation::StartDragging,     "start_dragging",     WindowAccess::Change },
    WindowOperationEntry { WindowOperation::Close,             "close",              WindowAccess::Change },
};
// clang-format on

constexpr bool in_enum_order()
{
    for (std::size_t i = 0; i < window_operations.size(); ++i)
        if (std::size_t(window_operations[i].operation) != i)
            return false;
    return true;
}
static_assert(in_enum_order(), "window_operations must list the operations in enum order");

constexpr const WindowOperationEntry& window_operation_entry(WindowOperation operation)
{
    return window_operations[std::size_t(operation)];
}

// Matched byte for byte; nothing for a name that is not one of them.
std::optional<WindowOperation> window_operation_named(std::string_view);

}
