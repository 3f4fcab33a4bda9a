#pragma once

// The one stand-in for commands whose module is not built yet. Their arguments are still decoded
// (bad input gets the usual texts); then the call is refused with "{command}: 这个功能还没有做好".
// Each table row that uses it is replaced by the real body when its module lands.

#include "bridge/command_context.h"
#include "support/result.h"

#include <string>

namespace qm::bridge {

Error not_built_yet_error(const CommandContext&);

struct NotBuiltYet {
    template<typename... Args>
    Result<std::string> operator()(const CommandContext& context, const Args&...) const
    {
        return not_built_yet_error(context);
    }
};

inline constexpr NotBuiltYet not_built_yet {};

}
