#pragma once

// The system's credential store: secrets kept by account name under this application's own
// schema. The store is reached only through this interface; src/platform/linux implements it on
// the Secret Service (libsecret), src/platform/headless in memory.
//
// Thread rules: every call may come from any thread; calls may block (D-Bus round trips), so
// keep them off the io threads' hot paths.

#include "support/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Replaces the secret of the account.
    virtual Result<void> store(std::string_view account, std::string_view secret) = 0;
    // Nothing when the account has no stored secret.
    virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
    // Removing an account that has no secret succeeds.
    virtual Result<void> remove(std::string_view account) = 0;
};

// The store that the program's brain uses. The program installs the system's store at start-up,
// before the setup step; until then (and in tests) it is an in-memory store.
void install_credential_store(std::shared_ptr<CredentialStore>);
std::shared_ptr<CredentialStore> credential_store();

}
