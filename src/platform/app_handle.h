#pragma once

#include "platform/shell.h"
#include "support/managed_states.h"

#include <filesystem>

namespace qm {

class Runtime;

// What every part of the program is handed to reach the shell, the managed states and the async
// runtime. Cheap to copy; everything it points at lives for the rest of the process.
struct AppHandle {
    platform::Shell* shell { nullptr };
    ManagedStates* states { nullptr };
    Runtime* runtime { nullptr };

    platform::Shell& shell_ref() const { return *shell; }
    template<typename T> T& state() const { return states->get<T>(); }
};

}
