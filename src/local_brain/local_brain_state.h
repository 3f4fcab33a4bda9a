#pragma once

// The managed local-model state: the local-brain folder's settings, the model server started by
// this program, and the flag that lets one installation run at a time.
//
// Threads: `child` is locked only for a status query or the start of the server, never while
// waiting, and never together with the brain lock.

#include "brain/brain_options.h"
#include "local_brain/local_brain_settings.h"
#include "local_brain/model_server.h"
#include "support/guarded.h"

#include <atomic>
#include <optional>

namespace qm::local_brain {

struct LocalBrainState {
    explicit LocalBrainState(LocalBrainSettings settings)
        : settings(std::move(settings))
    {
    }

    const LocalBrainSettings settings;
    Guarded<std::optional<Child>> child;
    std::atomic<bool> downloading { false };
};

// The model file has exactly the model's size (links followed) and the server program is a
// regular file.
bool is_local_brain_installed(const LocalBrainSettings&);

// Every file still missing has a digest to check it by: an installation can download it. A build
// configured without the digests has no local brain download.
bool local_brain_downloadable(const LocalBrainSettings&);

// A server child is recorded and was not seen to exit. Takes the child lock.
bool local_server_running(LocalBrainState&);

brain::LocalBrainStatus local_brain_status(LocalBrainState&);

}
