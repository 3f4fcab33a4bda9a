#pragma once

#include "platform/shell.h"

#include <functional>

namespace qm::app {

// A shell backend's main loop: creates the declared windows, runs the setup step, then serves
// windows, menus and page calls until the program ends; returns the exit code.
using ShellRunner = std::function<int(
    const platform::ShellConfig&, platform::SetupStep, platform::CommandHandler)>;

// The process entry: installs the plugins, the setup step and the command dispatcher, builds the
// configuration on a thread with an 8 MiB stack and hands the main thread to the shell.
int run(const ShellRunner&);

}
