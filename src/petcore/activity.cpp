/*
 * Derives local-time facts from Unix seconds: the hour, an activity window that is longer by day,
 * whether the last interaction lies inside it, and whole days since birth, capped to 32 bits.
 */
#include "petcore/activity.h"

#include "support/clock.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace qm::petcore {

int local_hour(std::uint64_t unix_time)
{
    std::time_t seconds = static_cast<std::time_t>(unix_time);
    std::tm local {};
    // A time that localtime_r cannot convert reads as hour 0, which gives the night window of 300
    // s.
    if (::localtime_r(&seconds, &local) == nullptr)
        return 0;
    return local.tm_hour;
}

std::uint64_t activity_window(std::uint64_t unix_time)
{
    int hour = local_hour(unix_time);
    return hour >= 7 && hour < 23 ? 1800 : 300;
}

bool is_active(const Persisted& pet, std::optional<std::uint64_t> now)
{
    if (!now)
        return true;
    return clock::seconds_between(pet.last_interaction, *now) <= activity_window(*now);
}

std::uint32_t days_since_birth(const Persisted& pet, std::optional<std::uint64_t> now)
{
    if (!now)
        return 0;
    std::uint64_t days = clock::seconds_between(pet.born_at, *now) / 86400;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(days, std::numeric_limits<std::uint32_t>::max()));
}

}
