#pragma once

// Threads: call before any other thread starts (it changes a process-wide limit).

#include "support/result.h"

#include <cstdint>

namespace qm::app {

// Raises the soft limit on open files to the hard one, which is what the system allows this user.
// A desktop session's soft limit (often 1024) is small for a program with web views, a local
// endpoint and child processes, and GLib aborts the whole program when it cannot make a pipe.
// Never lowers it. Returns the soft limit in force afterwards.
Result<std::uint64_t> raise_open_files_limit();

}
