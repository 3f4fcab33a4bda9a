#pragma once

// The commands the pages may call, one route each.

#include "bridge/command_route.h"

#include <span>

namespace qm::bridge {

// Built once; lives for the rest of the process.
std::span<const CommandRoute> command_table();

}
