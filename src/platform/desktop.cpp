/*
 * Holds the process-wide `Desktop` behind a mutex. It starts as a headless desktop until another
 * one is installed.
 */
#include "platform/desktop.h"

#include "platform/headless/headless_desktop.h"

#include <mutex>

namespace qm::platform {

namespace {

std::mutex installed_mutex;
std::shared_ptr<Desktop>& installed()
{
    static std::shared_ptr<Desktop> desktop = std::make_shared<headless::HeadlessDesktop>();
    return desktop;
}

}

void install_desktop(std::shared_ptr<Desktop> desktop)
{
    std::lock_guard lock(installed_mutex);
    // A null desktop is ignored.
    if (desktop)
        installed() = std::move(desktop);
}

std::shared_ptr<Desktop> desktop()
{
    std::lock_guard lock(installed_mutex);
    // Hands out a shared copy, so a replaced desktop lives on while someone still uses it.
    return installed();
}

}
