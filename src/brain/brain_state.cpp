/*
 * Loads the brain's saved state from the data folder and keeps the endpoint key out of brain.json.
 * Loading reads brain.json, history.json and memories.json, marks any file that could not be read
 * or parsed, and then reconciles the key. A key still present in the file is moved into the
 * credential store; otherwise the key is read from the store. key_awaiting_store ties the two
 * steps together: while it is set, each write of brain.json carries it, and save_brain_config
 * retries the move before writing. set_api_key replaces the stored key when the user changes it.
 */
#include "brain/brain_state.h"

#include "brain/state_files.h"
#include "support/files.h"
#include "support/json.h"

#include <atomic>
#include <cstdio>

namespace qm::brain {

namespace {

// Said once per process: a desktop without a Secret Service is common and not worth a line per
// save.
void report_store_failure(const Error& error)
{
    // The atomic exchange lets only the first failure in the process print, even when several
    // threads fail at once.
    static std::atomic<bool> reported { false };
    if (reported.exchange(true))
        return;
    std::fprintf(stderr,
        "Credential store unavailable (%s): the endpoint key is kept in memory, and a key from an "
        "older brain.json stays in that file until the store accepts it\n",
        error.message().c_str());
}

// The file's `api_key`: blank unless an old key still waits for the credential store.
std::string file_text(const BrainState& state)
{
    // A copy, so the config in memory keeps the real key while the file gets only the waiting key,
    // which is normally empty.
    auto copy = state.config;
    copy.api_key = state.key_awaiting_store;
    return serialize_brain_config(copy);
}

void move_waiting_key_into_store(BrainState& state)
{
    // The waiting key is cleared only after the store accepts it, so the file's copy survives a
    // failing store.
    if (state.key_awaiting_store.empty() || !state.credentials)
        return;
    auto stored = state.credentials->store(api_key_account, state.key_awaiting_store);
    if (stored.is_error()) {
        report_store_failure(stored.error());
        return;
    }
    state.key_awaiting_store.clear();
}

// The write result is discarded; a failed write changes nothing in memory.
void write_config_file(BrainState& state)
{
    (void)write_brain_file(
        state.data_dir, brain_file_name, state.unreadable.brain, file_text(state));
}

// A missing file gives an empty history with no flag; a read error, a parse error or a root that
// is not an array sets the flag. Elements are kept as they are, whatever their type.
std::vector<json::Sorted> read_history(const std::filesystem::path& path, bool& unreadable)
{
    auto text = files::read_if_exists(path);
    if (text.is_error()) {
        unreadable = true;
        return {};
    }
    if (!text.value())
        return {};
    auto document = json::parse(*text.value());
    if (document.is_error() || !document.value().root().is_array()) {
        unreadable = true;
        return {};
    }
    std::vector<json::Sorted> history;
    for (auto& element : document.value().root())
        history.emplace_back(element);
    return history;
}

std::vector<MemoryItem> read_memories(const std::filesystem::path& path, bool& unreadable)
{
    auto text = files::read_if_exists(path);
    if (text.is_error()) {
        unreadable = true;
        return {};
    }
    if (!text.value())
        return {};
    auto memories = parse_memories(*text.value());
    if (memories.is_error()) {
        unreadable = true;
        return {};
    }
    return memories.release_value();
}

}

std::shared_ptr<BrainState> load_brain_state(
    const std::filesystem::path& data_folder, const std::filesystem::path& home_folder)
{
    return load_brain_state(data_folder, home_folder, platform::credential_store());
}

std::shared_ptr<BrainState> load_brain_state(const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder,
    std::shared_ptr<platform::CredentialStore> credentials)
{
    auto state = std::make_shared<BrainState>();
    state->data_dir = data_folder;
    state->home_dir = home_folder;
    state->credentials = std::move(credentials);

    // Runs before any file is read or written.
    keep_brain_files_private(data_folder);
    // Only an absent file counts as missing; an unreadable one counts as existing, so it is not
    // replaced by defaults at start-up.
    bool file_exists = true;
    auto text = files::read_if_exists(data_folder / brain_file_name);
    if (text.is_error()) {
        state->unreadable.brain = true;
    } else if (!text.value()) {
        file_exists = false;
    } else if (auto config = parse_brain_config(*text.value()); config.is_error()) {
        state->unreadable.brain = true;
    } else {
        state->config = config.release_value();
    }

    if (!state->config.api_key.empty()) {
        // Written before the key moved to the credential store: move it there now, and blank
        // the file's copy only once the store has it.
        state->key_awaiting_store = state->config.api_key;
        move_waiting_key_into_store(*state);
        // The file is rewritten only once the store has the key; otherwise it keeps carrying the
        // key.
        if (state->key_awaiting_store.empty())
            write_config_file(*state);
    } else if (state->credentials) {
        auto stored = state->credentials->read(api_key_account);
        if (stored.is_error())
            report_store_failure(stored.error());
        else if (stored.value())
            state->config.api_key = *stored.value();
    }

    // A first start writes the default config at once, creating the folder first; directory errors
    // are ignored.
    if (!file_exists) {
        std::error_code ignored;
        std::filesystem::create_directories(data_folder, ignored);
        write_config_file(*state);
    }

    state->history = read_history(data_folder / history_file_name, state->unreadable.history);
    auto memories = read_memories(data_folder / memories_file_name, state->unreadable.memories);
    // The memories are filled under their own lock.
    state->memories.with_locked([&](std::vector<MemoryItem>& held) { held = std::move(memories); });
    state->client = HttpClientSettings {};
    state->endpoint_retry_at = 0;
    state->agent_retry_at = 0;
    return state;
}

void save_brain_config(BrainState& state)
{
    move_waiting_key_into_store(state);
    write_config_file(state);
}

Result<void> set_api_key(BrainState& state, std::string key)
{
    // The key in memory is updated even when the store refuses, so it still works for the rest of
    // the run.
    Result<void> changed = ok();
    if (!state.credentials)
        changed = Error("no credential store is installed");
    else if (key.empty())
        changed = state.credentials->remove(api_key_account);
    else
        changed = state.credentials->store(api_key_account, key);
    state.config.api_key = std::move(key);
    // On failure brain.json is not rewritten and any waiting key is kept.
    if (changed.is_error()) {
        report_store_failure(changed.error());
        return changed;
    }
    // The user's key supersedes one that an old file still carried.
    state.key_awaiting_store.clear();
    write_config_file(state);
    return ok();
}

}
