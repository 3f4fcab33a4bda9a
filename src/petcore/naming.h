#pragma once

#include "petcore/pet_record.h"
#include "petcore/pet_view.h"

#include <string_view>

namespace qm::petcore {

inline constexpr std::size_t pet_name_limit = 12;

// Names the pet: the first 12 characters of the trimmed name, or the current name when that is
// blank. The pet counts as named either way, and the first naming awards "met". Returns the view;
// the caller sends "pet-state" after releasing the AppState lock.
PetView set_pet_name(PetCore&, std::string_view name);

}
