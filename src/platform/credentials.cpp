/*
 * Holds the process-wide credential store behind a mutex. It starts as an in-memory store and can
 * be replaced at any time.
 */
#include "platform/credentials.h"

#include "platform/headless/memory_credentials.h"

#include <mutex>

namespace qm::platform {

namespace {

std::mutex installed_mutex;
std::shared_ptr<CredentialStore>& installed()
{
    // Built once on first use; a function-local static.
    static std::shared_ptr<CredentialStore> store
        = std::make_shared<headless::MemoryCredentialStore>();
    return store;
}

}

void install_credential_store(std::shared_ptr<CredentialStore> store)
{
    std::lock_guard lock(installed_mutex);
    // A null store is ignored, so the previous store stays.
    if (store)
        installed() = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store()
{
    std::lock_guard lock(installed_mutex);
    // Returns a copy of the pointer, so a caller keeps its store alive even if a new one is
    // installed.
    return installed();
}

}
