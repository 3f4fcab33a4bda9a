#pragma once

// Pointing the brain at the local model server, when the user chooses it and at start-up.
//
// Threads: use_local_brain is called with the brain lock held; local_brain_startup runs on the
// async runtime and takes the brain lock only briefly, never while it installs or starts.

#include "brain/brain_state.h"
#include "local_brain/local_brain_settings.h"
#include "platform/app_handle.h"

#include <boost/asio/awaitable.hpp>

namespace qm::brain {

// Brain lock held. The endpoint the configuration pointed at is kept as `user_endpoint`. The
// endpoint key stays in the credential store and only the configuration in memory drops it; no
// request to the local server carries a key in any case (endpoint_key), also after a restart
// that read the stored key back.
void use_local_brain(BrainState&, const local_brain::LocalBrainSettings&);

// The start-up task: upgrades an older installation that the brain uses, then, when the model is
// installed, starts the server and points the brain at it.
boost::asio::awaitable<void> local_brain_startup(AppHandle);

}
