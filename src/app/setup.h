#pragma once

#include "platform/app_handle.h"
#include "support/result.h"

namespace qm::app {

// Turns the freshly built application into the running pet: loads every state file, registers
// the managed states, starts the background tasks, places the pet window, puts up the tray icon
// and starts the life tick. Main thread, once, before any page call or menu event.
Result<void> setup_app(AppHandle&);

}
