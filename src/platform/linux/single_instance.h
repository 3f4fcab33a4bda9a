#pragma once

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace qm::platform::linux_shell {

// One running copy per data folder: an advisory lock on a file there, held until the process
// ends (the kernel releases it however the process ends).
struct InstanceLock {
    // Set when another process holds the lock: its process id, as it wrote it (0 if unknown).
    std::optional<pid_t> other_instance;
};

Result<InstanceLock> take_instance_lock(const std::filesystem::path& data_folder);

}
