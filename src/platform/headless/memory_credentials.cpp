/*
 * Keeps secrets in a map from account to secret behind one mutex, standing in for a system
 * credential store. While a failure message is set, every call returns it as an error before
 * touching the map. store overwrites an existing account, read gives an empty optional for an
 * unknown one, and removing an unknown account still succeeds.
 */
#include "platform/headless/memory_credentials.h"

namespace qm::platform::headless {

Result<void> MemoryCredentialStore::store(std::string_view account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return Error(*m_failure);
    m_secrets.insert_or_assign(std::string(account), std::string(secret));
    return ok();
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return Error(*m_failure);
    auto found = m_secrets.find(account);
    if (found == m_secrets.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Result<void> MemoryCredentialStore::remove(std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return Error(*m_failure);
    if (auto found = m_secrets.find(account); found != m_secrets.end())
        m_secrets.erase(found);
    return ok();
}

void MemoryCredentialStore::set_failure(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}

std::map<std::string, std::string, std::less<>> MemoryCredentialStore::secrets() const
{
    std::lock_guard lock(m_mutex);
    return m_secrets;
}

}
