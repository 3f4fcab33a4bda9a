#pragma once

// The managed brain state, loaded once at start-up, and the writer of brain.json.

#include "brain/brain_config.h"
#include "brain/memory_item.h"
#include "platform/credentials.h"
#include "support/async_mutex.h"
#include "support/guarded.h"
#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::brain {

// The account under which the endpoint key is kept in the credential store.
inline constexpr std::string_view api_key_account = "endpoint-api-key";

// What every endpoint request is built with. libcurl has no client object worth sharing between
// requests, so the shared "client" is its settings.
struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout { 2000 };
};

// Files found unreadable at start-up; each is moved aside right before it is first written.
struct UnreadableFiles {
    bool brain { false };
    bool history { false };
    bool memories { false };
};

// Why the endpoint last failed, in a short line for the room (never the key), and where it was.
struct EndpointFailure {
    std::string base_url;
    std::string summary;

    bool operator==(const EndpointFailure&) const = default;
};

// Every field but the memories is read and written with `mutex` (the brain lock) held. A chat
// reply holds it for the whole reply, so take it with `co_await state.mutex.lock()` on the
// runtime, never by blocking an io thread.
//
// The memories have a lock of their own, held only to read or change them (and write
// memories.json), so that storing or recalling a memory never waits for a chat. It is taken alone
// or inside the brain lock, never the other way round, and nothing waits while holding it.
struct BrainState {
    AsyncMutex mutex;

    BrainConfig config;
    // Free-form JSON values, oldest first; at most 12 after a chat.
    std::vector<json::Sorted> history;
    // Oldest first; at most 200 after any addition.
    Guarded<std::vector<MemoryItem>> memories;
    std::filesystem::path data_dir;
    std::filesystem::path home_dir;
    HttpClientSettings client;
    // Unix seconds; before these times the endpoint / the agent programs are skipped.
    std::uint64_t endpoint_retry_at { 0 };
    std::uint64_t agent_retry_at { 0 };
    // In memory only: set when a chat through the endpoint fails, cleared when one succeeds.
    std::optional<EndpointFailure> endpoint_failure;

    std::shared_ptr<platform::CredentialStore> credentials;
    // A key read from an old brain.json that the credential store has not accepted yet. While it
    // is set, brain.json keeps carrying it, so a failing store never loses the key.
    std::string key_awaiting_store;
    UnreadableFiles unreadable;
};

// Never fails: unreadable files give defaults. Uses the installed credential store
// (platform::credential_store()).
std::shared_ptr<BrainState> load_brain_state(
    const std::filesystem::path& data_folder, const std::filesystem::path& home_folder);
std::shared_ptr<BrainState> load_brain_state(const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder,
    std::shared_ptr<platform::CredentialStore> credentials);

// Writes brain.json with "" for the key; call after every configuration change, lock held.
// Blanking `config.api_key` (the local model needs none) leaves the stored key alone: only
// set_api_key changes what the credential store holds. Errors are ignored.
void save_brain_config(BrainState&);

// The user's own change of key: stores it (an empty key removes the stored one), keeps it in
// memory and saves brain.json. An error says the store refused; the key then lives in memory
// only until the program ends. Lock held.
Result<void> set_api_key(BrainState&, std::string key);

}
