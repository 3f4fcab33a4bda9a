#pragma once

// Secrets in a map, for tests and for machines without a credential store. A test can make the
// store refuse every call, as a locked or missing keyring would.

#include "platform/credentials.h"

#include <map>
#include <mutex>

namespace qm::platform::headless {

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<void> store(std::string_view account, std::string_view secret) override;
    Result<std::optional<std::string>> read(std::string_view account) override;
    Result<void> remove(std::string_view account) override;

    // While set, every call fails with this message and changes nothing.
    void set_failure(std::optional<std::string> message);
    std::map<std::string, std::string, std::less<>> secrets() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_secrets;
    std::optional<std::string> m_failure;
};

}
