#pragma once

// The program's entry into the GTK shell. Includes no GTK header, so the entry point stays free
// of them.

#include "platform/shell.h"

#include <string>

namespace qm::platform::linux_shell {

// Extra settings for programs other than the pet itself (the bridge benchmark).
struct ShellOptions {
    // Runs in every page at document start, after the channel object exists.
    std::string extra_page_script;
};

// Runs the GTK main loop with the configuration's windows; returns the exit code. A second copy
// for the same data folder asks the running one to show its pet, says so on standard error and
// returns 0 before touching anything.
int run(const ShellConfig&, SetupStep, CommandHandler);
int run_with_options(const ShellConfig&, SetupStep, CommandHandler, ShellOptions);

}
