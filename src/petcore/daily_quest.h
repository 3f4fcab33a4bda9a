#pragma once

// The daily quest: one small task a day, its kind chosen by the day number.

#include "petcore/pet_record.h"

#include <string_view>

namespace qm::petcore {

// "pat", "agent" or "chat" for a day number (remainder 1, 2, 0 when divided by 3).
std::string_view daily_quest_kind_for(std::uint32_t day);

// Rolls today's quest when the stored one belongs to another day or has no kind; saves when it
// rolls. Runs under the AppState lock.
void ensure_daily_quest(PetCore&);

}
