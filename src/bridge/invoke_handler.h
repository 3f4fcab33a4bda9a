#pragma once

// The dispatcher of page calls: finds the command by its exact name, decodes its arguments, runs
// it on the main thread (sync) or as a task on the async runtime (async) and answers through the
// call's responder. It is the one exception boundary of the command bodies: an exception becomes
// a rejection, never a crash.

#include "bridge/command_route.h"
#include "platform/app_handle.h"
#include "platform/shell.h"

#include <span>

namespace qm::bridge {

// The handler keeps a pointer to `app`, which must outlive it (the shell is set into it later,
// during setup). `table` defaults to the program's commands and must outlive the handler too.
// The returned handler runs on the thread that delivers page calls (the main thread).
platform::CommandHandler invoke_handler(const AppHandle& app);
platform::CommandHandler invoke_handler(const AppHandle& app, std::span<const CommandRoute> table);

}
