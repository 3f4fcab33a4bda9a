#pragma once

#include "support/result.h"

#include <cstdint>
#include <span>

namespace qm::platform {

// Fills the buffer from the operating system's entropy source.
Result<void> fill_random(std::span<std::uint8_t> buffer);

}
