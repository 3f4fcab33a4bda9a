#include "app/run.h"
#include "platform/linux/linux_shell.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    int code = qm::app::run(qm::platform::linux_shell::run);
    // Detached tasks and the life-tick thread may still be running: end without destroying the
    // states they use. Every state file is written atomically, so nothing is left half-written.
    std::fflush(nullptr);
    std::_Exit(code);
}
