#pragma once

// Installing and starting the local model server: the runtime archive and the model file
// are downloaded and verified, the archive unpacked, the server started on 127.0.0.1 and polled
// until healthy. The brain points itself at the server (brain/local_brain_use.h).
//
// Threads: the awaitables run on the async runtime and do their blocking work on the blocking
// pool; none takes the brain lock.

#include "local_brain/local_brain_state.h"
#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

namespace qm::local_brain {

inline constexpr std::string_view installing_error = "本地大脑正在安装中";

// Blocking. Fails at once with "本地大脑正在安装中" while another installation runs, and before
// anything is downloaded when a file that must be downloaded has no digest.
Result<void> install_local_brain_now(LocalBrainState&, const ProgressSink&);
// The same on the blocking pool, with its progress sent as "local-brain-progress".
boost::asio::awaitable<Result<void>> install_local_brain(LocalBrainState&, AppHandle);

// Succeeds at once when a server answers the health check (whoever runs it) or the recorded
// child is still running; otherwise starts the server and polls its health.
boost::asio::awaitable<Result<void>> start_local_brain(LocalBrainState&, Runtime&);

}
