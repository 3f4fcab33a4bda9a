/*
 * Answers status queries from the file system and the recorded child. It reports installed for a
 * model of the expected size plus a regular server program, downloadable when each missing file
 * has a well-formed digest, and running when the recorded child has not been seen to exit.
 */
#include "local_brain/local_brain_state.h"

#include "local_brain/verified_download.h"

namespace qm::local_brain {

bool is_local_brain_installed(const LocalBrainSettings& settings)
{
    std::error_code error;
    auto size = std::filesystem::file_size(settings.model_path(), error);
    if (error || size != settings.model_size)
        return false;
    return std::filesystem::is_regular_file(settings.server_program(), error);
}

bool local_brain_downloadable(const LocalBrainSettings& settings)
{
    std::error_code error;
    auto size = std::filesystem::file_size(settings.model_path(), error);
    // A model of any other size, such as a partial one, must be downloaded again, so it needs a
    // digest too.
    bool need_model = error || size != settings.model_size;
    bool need_runtime = !std::filesystem::is_regular_file(settings.server_program(), error);
    return (!need_model || is_sha256_hex(settings.model.sha256))
        && (!need_runtime || is_sha256_hex(settings.runtime.sha256));
}

bool local_server_running(LocalBrainState& state)
{
    // A child is counted as running when try_wait reports nothing. The lock is held only for this
    // check.
    return state.child.with_locked(
        [](std::optional<Child>& child) { return child && !child->try_wait(); });
}

brain::LocalBrainStatus local_brain_status(LocalBrainState& state)
{
    bool running = local_server_running(state);
    return { is_local_brain_installed(state.settings), running, state.downloading.load(),
        local_brain_downloadable(state.settings) };
}

}
