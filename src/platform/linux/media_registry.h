#pragma once

#include <chrono>
#include <functional>

namespace qm::platform::linux_shell {

// GStreamer's plugin registry, which a web process reads when its page first plays a video. On a
// first start there is none yet, and building it loads every installed plugin once (about half a
// second): the web process would do that only when the clip pet's first clip loads, with the pet
// window still empty. It is built instead in a process of its own from the moment the program
// starts, beside the start of the window and its web process.

// First thing in main, before this program starts threads of its own: forks the process that
// builds the registry (or finds it up to date) and ends.
void start_media_registry_warmup();

// Calls `ready` on the main loop once that process has ended (at once when none was started), or
// after `limit` whatever happens. Once.
void when_media_registry_ready(std::function<void()> ready, std::chrono::milliseconds limit);

}
