#pragma once

// The identity card: the pet's resident data and the owner's own details.

#include "petcore/pet_record.h"
#include "support/result.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::petcore {

inline constexpr std::size_t owner_name_limit = 20;
inline constexpr std::size_t owner_call_limit = 12;
inline constexpr std::string_view bad_birthday_format = "生日格式不正确";
inline constexpr std::string_view birthday_in_future = "生日不能晚于今天";

// Keys in this order.
struct PetProfile {
    std::string resident_id;
    std::string pet_name;
    std::string pet_birthday;
    std::uint32_t pet_age_days { 0 };
    std::string personality;
    std::string stage;
    std::string owner_name;
    std::string owner_call;
    std::string owner_birthday;
    // Nothing when the birthday is empty or not a date; written as null.
    std::optional<std::uint32_t> owner_age;
    std::string privacy_note;
};

struct CalendarDate {
    int year { 1 };
    unsigned month { 1 };
    unsigned day { 1 };
    auto operator<=>(const CalendarDate&) const = default;
};

// A date written "%Y-%m-%d" (2000-03-01; single-digit month and day accepted), checked against
// the calendar.
std::optional<CalendarDate> parse_date(std::string_view);

// The local calendar date of a Unix time; nothing when it is outside the calendar's range.
std::optional<CalendarDate> local_date(std::uint64_t unix_time);

// Whole years from the birthday to today; 0 for a birthday in the future.
std::uint32_t age_in_years(CalendarDate birthday, CalendarDate today);

PetProfile build_pet_profile(const Persisted&);
std::string pet_profile_to_json(const PetProfile&);

// Stores the owner's name (20 characters), what the pet calls them (12) and their birthday,
// each trimmed. A birthday that is no date or lies after today stores nothing at all. Runs under
// the AppState lock; no event.
Result<PetProfile> update_owner_profile(PetCore&, std::string_view owner_name,
    std::string_view owner_call, std::string_view owner_birthday);

}
