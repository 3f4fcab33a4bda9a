/*
 * Builds the refusal: the command's name, then a fixed not-ready text.
 */
#include "bridge/not_built_yet.h"

namespace qm::bridge {

Error not_built_yet_error(const CommandContext& context)
{
    return Error(context.command + ": 这个功能还没有做好");
}

}
