#pragma once

// The ten achievements. Unlocked ids are kept in `achievements` in unlock order.

#include "petcore/pet_record.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qm::petcore {

struct Achievement {
    std::string_view id;
    std::string_view label;
};

// In the fixed order in which they are tested and listed.
extern const std::array<Achievement, 10> achievement_table;

// Unlocks every achievement whose condition holds, awards its "ach_{id}" milestone and saves;
// returns the labels unlocked by this call, in table order. Runs under the AppState lock.
std::vector<std::string> check_achievements(PetCore&);

}
