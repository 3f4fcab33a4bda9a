#include "app/open_files_limit.h"
#include "app/run.h"
#include "platform/linux/desktop/x11_desktop.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/media_registry.h"
#include "platform/linux/secrets/secret_service_store.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    // While the process has one thread, and as early as can be: see media_registry.h.
    qm::platform::linux_shell::start_media_registry_warmup();
    // First, before any thread or descriptor of ours: the endpoint's cap on connections is a
    // share of this limit.
    if (auto raised = qm::app::raise_open_files_limit(); raised.is_error())
        std::fprintf(stderr, "[app] %s\n", raised.error().message().c_str());
    qm::platform::install_credential_store(
        qm::platform::linux_secrets::make_secret_service_store());
    qm::platform::install_desktop(qm::platform::linux_desktop::make_x11_desktop());
    int code = qm::app::run(qm::platform::linux_shell::run);
    // Detached tasks and the life-tick thread may still be running: end without destroying the
    // states they use. Every state file is written atomically, so nothing is left half-written.
    std::fflush(nullptr);
    std::_Exit(code);
}
