#pragma once

#include "platform/app_handle.h"

#include <string>

namespace qm::bridge {

// What a command body may know about the call besides its arguments.
struct CommandContext {
    AppHandle app;
    std::string command;
    // The window whose page made the call.
    std::string window_label;
};

}
