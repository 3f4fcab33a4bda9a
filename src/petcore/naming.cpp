/*
 * Names the pet under the AppState lock: keeps the trimmed, shortened name unless blank, marks it
 * named, saves, awards "met" and returns a fresh view.
 */
#include "petcore/naming.h"

#include "petcore/milestones.h"
#include "support/text.h"

namespace qm::petcore {

PetView set_pet_name(PetCore& core, std::string_view name)
{
    Persisted& pet = core.pet;
    std::string trimmed = text::truncate_chars(text::trim(name), pet_name_limit);
    if (!trimmed.empty())
        pet.name = std::move(trimmed);
    pet.named = true;
    save_pet_state(core);
    award_milestone(core, "met", met_milestone_text(pet.name));
    return build_pet_view(pet);
}

}
