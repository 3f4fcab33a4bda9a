/*
 * Builds the identity card from the stored pet record and accepts edits to the owner's part of it.
 * Dates are handled as year, month and day: `parse_date` reads the owner's birthday text,
 * `local_date` turns a Unix time into the local calendar date, and `age_in_years` compares the
 * two. `build_pet_profile` fills a `PetProfile` from the record, and `pet_profile_to_json` writes
 * it with its keys in a fixed order. `update_owner_profile` checks every input before it writes
 * any of them, then saves the record and returns the rebuilt card.
 */
#include "petcore/profile.h"

#include "petcore/activity.h"
#include "petcore/milestones.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

namespace qm::petcore {

namespace {

// Copied into every profile as its privacy note.
constexpr std::string_view privacy_note
    = "居民号随机生成，不含设备、位置或真实身份信息。主人资料只保存在本机。";

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Expects a month from 1 to 12, since it indexes the table with month − 1; `parse_date` checks the
// range before calling it.
unsigned days_in_month(int year, unsigned month)
{
    static constexpr unsigned days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads 1 to `max_digits` ASCII digits from the front of `text`.
std::optional<unsigned> take_number(std::string_view& text, std::size_t max_digits)
{
    // Stops at the first non-digit or at `max_digits`, so "20000" yields 2000 and leaves "0" for
    // the next step; at most four digits never overflow `unsigned`.
    std::size_t length = 0;
    while (
        length < text.size() && length < max_digits && text[length] >= '0' && text[length] <= '9')
        ++length;
    if (length == 0)
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + length, value);
    text.remove_prefix(length);
    return value;
}

// Takes one leading '-' and reports whether it was there.
bool take_dash(std::string_view& text)
{
    if (text.empty() || text.front() != '-')
        return false;
    text.remove_prefix(1);
    return true;
}

std::string format_date(CalendarDate date)
{
    // %04d pads short years, so year 5 prints as "0005".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", date.year, date.month, date.day);
    return buffer;
}

}

// Every part must be present and the text must end right after the day, so "2000-3-1" parses but
// "2000-03-01x" and "2000-03" do not.
std::optional<CalendarDate> parse_date(std::string_view text)
{
    auto year = take_number(text, 4);
    if (!year || !take_dash(text))
        return std::nullopt;
    auto month = take_number(text, 2);
    if (!month || !take_dash(text))
        return std::nullopt;
    auto day = take_number(text, 2);
    if (!day || !text.empty())
        return std::nullopt;
    int y = static_cast<int>(*year);
    // The `||` chain stops on a bad month before `days_in_month` is reached, so the table is never
    // indexed out of range.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(y, *month))
        return std::nullopt;
    return CalendarDate { y, *month, *day };
}

// A time past what `time_t` can hold yields nothing rather than a wrapped value.
std::optional<CalendarDate> local_date(std::uint64_t unix_time)
{
    if (unix_time > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()))
        return std::nullopt;
    std::time_t seconds = static_cast<std::time_t>(unix_time);
    std::tm local {};
    // Uses `localtime_r`, which fills the caller's own `tm` and not shared static storage; a
    // failed conversion yields nothing.
    if (::localtime_r(&seconds, &local) == nullptr)
        return std::nullopt;
    return CalendarDate { local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
        static_cast<unsigned>(local.tm_mday) };
}

// One year is taken off while this year's birthday is still ahead. Example: born month 3 day 1,
// today is month 2 day 29 of a year 24 later: (2,29) < (3,1), so the age is 23.
std::uint32_t age_in_years(CalendarDate birthday, CalendarDate today)
{
    int years = today.year - birthday.year;
    if (std::pair(today.month, today.day) < std::pair(birthday.month, birthday.day))
        --years;
    return years < 0 ? 0 : static_cast<std::uint32_t>(years);
}

PetProfile build_pet_profile(const Persisted& pet)
{
    PetProfile profile;
    profile.resident_id = pet.resident_id;
    profile.pet_name = pet.name;
    // When `born_at` cannot be converted, the pet's birthday stays an empty string.
    if (auto born = local_date(pet.born_at))
        profile.pet_birthday = format_date(*born);
    profile.pet_age_days = days_since_birth(pet, clock::now_unix());
    profile.personality = pet.personality;
    profile.stage = stage_label(pet.level);
    profile.owner_name = pet.owner_name;
    profile.owner_call = pet.owner_call;
    profile.owner_birthday = pet.owner_birthday;
    // An empty or malformed owner birthday, or an unknown today, leaves `owner_age` empty, and it
    // is written as null.
    auto birthday = parse_date(pet.owner_birthday);
    auto today = local_date(clock::now_or_zero());
    if (birthday && today)
        profile.owner_age = age_in_years(*birthday, *today);
    profile.privacy_note = privacy_note;
    return profile;
}

std::string pet_profile_to_json(const PetProfile& profile)
{
    json::Ordered object = json::Ordered::object();
    object["resident_id"] = profile.resident_id;
    object["pet_name"] = profile.pet_name;
    object["pet_birthday"] = profile.pet_birthday;
    object["pet_age_days"] = profile.pet_age_days;
    object["personality"] = profile.personality;
    object["stage"] = profile.stage;
    object["owner_name"] = profile.owner_name;
    object["owner_call"] = profile.owner_call;
    object["owner_birthday"] = profile.owner_birthday;
    object["owner_age"]
        = profile.owner_age ? json::Ordered(*profile.owner_age) : json::Ordered(nullptr);
    object["privacy_note"] = profile.privacy_note;
    return json::write_compact(object);
}

Result<PetProfile> update_owner_profile(PetCore& core, std::string_view owner_name,
    std::string_view owner_call, std::string_view owner_birthday)
{
    // Trims first and then cuts to the character limit, so surrounding spaces do not count toward
    // 20 or 12.
    std::string name = text::truncate_chars(text::trim(owner_name), owner_name_limit);
    std::string call = text::truncate_chars(text::trim(owner_call), owner_call_limit);
    std::string birthday(text::trim(owner_birthday));
    // An empty birthday skips both checks and clears the stored one.
    if (!birthday.empty()) {
        auto date = parse_date(birthday);
        if (!date)
            return Error(std::string(bad_birthday_format));
        // If today's date is unknown, the future check is skipped and the birthday is accepted.
        auto today = local_date(clock::now_or_zero());
        // Compares year, then month, then day through the defaulted `<=>`.
        if (today && *date > *today)
            return Error(std::string(birthday_in_future));
    }
    // The record is only written here, after every check has passed, so a rejected call leaves it
    // unchanged.
    Persisted& pet = core.pet;
    pet.owner_name = std::move(name);
    pet.owner_call = std::move(call);
    pet.owner_birthday = std::move(birthday);
    save_pet_state(core);
    return build_pet_profile(pet);
}

}
