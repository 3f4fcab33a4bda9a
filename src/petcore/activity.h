#pragma once

// Whether the user is around: the activity window that decides between draining and resting
// energy, and dozing in the view.

#include "petcore/pet_record.h"

#include <cstdint>
#include <optional>

namespace qm::petcore {

// Whole hours since local midnight of a Unix time (0 to 23).
int local_hour(std::uint64_t unix_time);

// 1800 s by day (07:00 up to 23:00 local time), 300 s at night.
std::uint64_t activity_window(std::uint64_t unix_time);

// The last interaction lies within the activity window. A clock that cannot be read (nothing)
// counts as active.
bool is_active(const Persisted&, std::optional<std::uint64_t> now);

// Whole days from `born_at` to now; 0 when negative or the clock cannot be read.
std::uint32_t days_since_birth(const Persisted&, std::optional<std::uint64_t> now);

}
