#pragma once

// Experience and levels.

#include "petcore/pet_record.h"

#include <cstdint>

namespace qm::petcore {

// Experience needed to leave a level: 50 × level + 50. 64 bits, so no stored level overflows it.
constexpr std::uint64_t exp_to_leave(std::uint32_t level) { return 50 * std::uint64_t(level) + 50; }

// Turns collected experience into levels, several at once if it suffices; a gained level
// cheers the pet up (mood 1.0). Every experience gain ends with this.
void apply_level_ups(Persisted&);

// Adds experience (saturating) and applies the level rule.
void add_exp(Persisted&, std::uint32_t exp);

}
