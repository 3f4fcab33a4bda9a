#pragma once

#include "platform/shell.h"

namespace qm::platform::linux_shell {

// Runs the GTK main loop with the configuration's windows; returns the exit code.
int run(const ShellConfig&, SetupStep, CommandHandler);

}
