#pragma once

#include <cstdint>
#include <optional>

namespace qm::clock {

// Unix time in seconds, or nothing when the system clock cannot be read (set before 1970).
std::optional<std::uint64_t> now_unix();

// Unix time in seconds, 0 when the clock cannot be read: what every pet rule uses for "now".
std::uint64_t now_or_zero();

// The ordinal of a proleptic Gregorian date: 0001-01-01 is day 1, 2025-01-01 is day 739252.
std::uint32_t day_of_date(int year, unsigned month, unsigned day);

// The local calendar date of a Unix time, as a day number. A new day begins at local midnight.
std::uint32_t local_day_number(std::uint64_t unix_time);

// Today's day number (local time zone); 0 when the clock cannot be read.
std::uint32_t day_number();

// Whole seconds from `earlier` to `later`, 0 when the clock went back.
inline std::uint64_t seconds_between(std::uint64_t earlier, std::uint64_t later)
{
    return later > earlier ? later - earlier : 0;
}

// Tests pin "now" for the whole process while one of these lives; nesting is not supported.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(std::optional<std::uint64_t> now);
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    void set(std::optional<std::uint64_t> now);
    void advance(std::uint64_t seconds);
};

}
