#include "platform/linux/linux_shell.h"

#include "platform/headless/headless_shell.h"

namespace qm::platform::linux_shell {

// FIXME: the GTK and WebKitGTK shell replaces this in-memory stand-in.
int run(const ShellConfig& config, SetupStep setup, CommandHandler handler)
{
    headless::HeadlessShell shell;
    return shell.run(config, setup, std::move(handler));
}

}
