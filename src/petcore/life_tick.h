#pragma once

// The pet's life tick: every 30 seconds mood and energy drift, companion time turns into
// experience, acorns and bond, and a late night together is remembered.

#include "petcore/pet_record.h"
#include "petcore/pet_view.h"
#include "platform/app_handle.h"

namespace qm::petcore {

inline constexpr std::uint64_t companion_award_step_secs = 300;
inline constexpr std::uint32_t daily_passive_cap = 80;

// One tick's changes to the record, under the AppState lock the caller holds; returns the view
// with the achievements it unlocked.
PetView apply_pet_tick(PetCore&);

// One tick: lock, apply, save, unlock, then send "pet-state".
void run_pet_tick_once(const AppHandle&);

// The life-tick thread's body: a tick after every 30 seconds of sleep, for ever.
[[noreturn]] void run_pet_tick(AppHandle);

}
