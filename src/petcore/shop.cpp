/*
 * Spends the pet's acorns on food and outfits and edits the record in place, then saves it and
 * returns a fresh `PetView`. The caller gives the price and the effects with each call.
 */
#include "petcore/shop.h"

#include "petcore/counters.h"
#include "support/clock.h"

#include <algorithm>

namespace qm::petcore {

namespace {

bool owns(const Persisted& pet, std::string_view id)
{
    return std::find(pet.owned_outfits.begin(), pet.owned_outfits.end(), id)
        != pet.owned_outfits.end();
}

}

Result<PetView> feed_pet(
    PetCore& core, std::uint32_t cost, float mood_up, float energy_up, float bond_up)
{
    Persisted& pet = core.pet;
    // The balance is checked before the subtraction, so the unsigned acorn count never wraps below
    // zero.
    if (pet.acorns < cost)
        return Error(std::string(not_enough_acorns));
    pet.acorns -= cost;
    pet.mood = std::min(finite_add(pet.mood, mood_up), 1.0f);
    pet.energy = std::min(finite_add(pet.energy, energy_up), 1.0f);
    add_to(pet.bond, bond_up);
    pet.last_interaction = clock::now_or_zero();
    save_pet_state(core);
    return build_pet_view(pet);
}

std::string feeding_thanks(std::string_view label)
{
    return std::string(label) + "…嗯嗯，真好吃～谢谢你！";
}

Result<PetView> buy_outfit(PetCore& core, std::string_view id, std::uint32_t cost)
{
    Persisted& pet = core.pet;
    // An outfit already owned skips both payment and save.
    if (!owns(pet, id)) {
        if (pet.acorns < cost)
            return Error(std::string(not_enough_acorns));
        pet.acorns -= cost;
        pet.owned_outfits.emplace_back(id);
        save_pet_state(core);
    }
    return build_pet_view(pet);
}

PetView equip_outfit(PetCore& core, std::string_view id)
{
    Persisted& pet = core.pet;
    // The empty id takes the outfit off. An id the pet does not own changes nothing and saves
    // nothing, yet the view is still returned.
    if (id.empty() || owns(pet, id)) {
        pet.equipped = std::string(id);
        save_pet_state(core);
    }
    return build_pet_view(pet);
}

}
