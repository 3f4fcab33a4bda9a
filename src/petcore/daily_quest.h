#pragma once

// The daily quest: one small task a day, its kind chosen by the day number.

#include "petcore/pet_record.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::petcore {

// The quest as the pages see it; keys in this order.
struct DailyQuestView {
    std::string kind;
    std::string title;
    std::string description;
    std::uint32_t progress { 0 };
    std::uint32_t target { 1 };
    bool done { false };
    std::string reward;
    bool operator==(const DailyQuestView&) const = default;
};

inline constexpr std::uint32_t daily_quest_exp = 12;
inline constexpr std::uint32_t daily_quest_acorns = 8;
inline constexpr float daily_quest_bond = 3.0f;

// "pat", "agent" or "chat" for a day number (remainder 1, 2, 0 when divided by 3).
std::string_view daily_quest_kind_for(std::uint32_t day);

// Title and description of a kind; any other kind, the empty one included, reads as "chat".
std::string_view daily_quest_title(std::string_view kind);
std::string_view daily_quest_description(std::string_view kind);

// Rolls today's quest when the stored one belongs to another day or has no kind; saves when it
// rolls. Runs under the AppState lock.
void ensure_daily_quest(PetCore&);

// Completes today's quest if it has this kind and is not done yet: +12 experience, +3 bond,
// +8 acorns and a "daily_{day}" milestone. True when it did. Runs under the AppState lock.
bool complete_daily_quest(PetCore&, std::string_view kind);

DailyQuestView build_daily_quest_view(const Persisted&);

}
