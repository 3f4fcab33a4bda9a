#include "petcore/levels.h"

#include "petcore/counters.h"

#include <limits>

namespace qm::petcore {

void apply_level_ups(Persisted& pet)
{
    bool gained = false;
    // exp is below 2^32 and each level costs more than the one before, so this ends within a
    // few thousand rounds even from a hand-edited record.
    while (pet.level < std::numeric_limits<std::uint32_t>::max()
        && pet.exp >= exp_to_leave(pet.level)) {
        pet.exp = static_cast<std::uint32_t>(pet.exp - exp_to_leave(pet.level));
        ++pet.level;
        gained = true;
    }
    if (gained)
        pet.mood = 1.0f;
}

void add_exp(Persisted& pet, std::uint32_t exp)
{
    add_to(pet.exp, exp);
    apply_level_ups(pet);
}

}
