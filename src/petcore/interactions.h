#pragma once

// Touches and chat: the daily check-in with its streak, pat, poke (with its spam reaction) and
// chat.

#include "petcore/pet_record.h"
#include "petcore/pet_view.h"

#include <string_view>

namespace qm::petcore {

// Applies one interaction of this kind ("pat", "poke", "chat"; any other kind has only the common
// effects) and returns the view with its one-shot fields. The caller holds the AppState lock
// and sends no event for it unless its own rule says so.
PetView record_interaction(PetCore&, std::string_view kind);

}
