#pragma once

// Spending acorns: food and outfits. Prices and effects come from the page's own tables with
// each call.

#include "petcore/pet_record.h"
#include "petcore/pet_view.h"
#include "support/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::petcore {

inline constexpr std::string_view not_enough_acorns = "橡果不够啦";

// Feeds the pet: pays the cost and adds mood and energy (each up to 1.0) and bond (no cap).
// Not an interaction: no check-in, experience or quest. Runs under the AppState lock.
Result<PetView> feed_pet(
    PetCore&, std::uint32_t cost, float mood_up, float energy_up, float bond_up);

// The pet's thanks for a food of this label.
std::string feeding_thanks(std::string_view label);

// Buys an outfit; one already owned costs nothing and changes nothing. Does not put it on.
Result<PetView> buy_outfit(PetCore&, std::string_view id, std::uint32_t cost);

// Puts on an owned outfit, or takes the outfit off for the empty id; an id not owned is ignored.
PetView equip_outfit(PetCore&, std::string_view id);

}
