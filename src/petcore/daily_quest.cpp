#include "petcore/daily_quest.h"

#include "support/clock.h"

namespace qm::petcore {

std::string_view daily_quest_kind_for(std::uint32_t day)
{
    switch (day % 3) {
    case 1:
        return "pat";
    case 2:
        return "agent";
    default:
        return "chat";
    }
}

void ensure_daily_quest(PetCore& core)
{
    Persisted& pet = core.pet;
    std::uint32_t today = clock::day_number();
    if (pet.daily_quest_day == today && !pet.daily_quest_kind.empty())
        return;
    pet.daily_quest_day = today;
    pet.daily_quest_kind = daily_quest_kind_for(today);
    pet.daily_quest_progress = 0;
    pet.daily_quest_done = false;
    save_pet_state(core);
}

}
