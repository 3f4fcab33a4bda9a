/*
 * Gives "now" in Unix seconds and local calendar day numbers. A process-wide atomic override, set
 * by tests through ScopedFakeClock, can replace the system clock. now_unix checks the override
 * first, so now_or_zero and day_number see the fake time too, and an "unreadable" fake makes them
 * report the clock as unreadable.
 */
#include "support/clock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>

namespace qm::clock {

namespace {

// -1: no fake clock; -2: a fake clock that cannot be read; otherwise the fake time.
constexpr std::int64_t real_clock = -1;
constexpr std::int64_t unreadable_clock = -2;
std::atomic<std::int64_t> g_fake_now { real_clock };

std::int64_t encode(std::optional<std::uint64_t> now)
{
    return now ? static_cast<std::int64_t>(*now) : unreadable_clock;
}

}

std::optional<std::uint64_t> now_unix()
{
    std::int64_t fake = g_fake_now.load(std::memory_order_relaxed);
    if (fake == unreadable_clock)
        return std::nullopt;
    if (fake != real_clock)
        return static_cast<std::uint64_t>(fake);
    timeval tv {};
    // A time before 1970 is treated the same as a failed read.
    if (::gettimeofday(&tv, nullptr) != 0 || tv.tv_sec < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(tv.tv_sec);
}

std::uint64_t now_or_zero() { return now_unix().value_or(0); }

std::uint32_t day_of_date(int year, unsigned month, unsigned day)
{
    // Days from civil (Howard Hinnant), shifted so that 0001-01-01 is 1 instead of 1970-01-01 = 0.
    year -= month <= 2 ? 1 : 0;
    // Rounds toward minus infinity so that negative years fall into the right 400-year era.
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    // Counts from March 1: March 1 gives (0+2)/5+1-1 = 0, and January 1 gives (1530+2)/5+1-1 =
    // 306.
    unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    std::int64_t days_since_epoch = era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
    // Example: 1970-01-01 gives 0 days since the epoch, so its ordinal is 719163.
    return static_cast<std::uint32_t>(days_since_epoch + 719163);
}

std::uint32_t local_day_number(std::uint64_t unix_time)
{
    std::time_t seconds = static_cast<std::time_t>(unix_time);
    std::tm local {};
    // If the local conversion fails, the result is the day number of 1970-01-01.
    if (::localtime_r(&seconds, &local) == nullptr)
        return day_of_date(1970, 1, 1);
    return day_of_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
        static_cast<unsigned>(local.tm_mday));
}

std::uint32_t day_number()
{
    auto now = now_unix();
    return now ? local_day_number(*now) : 0;
}

ScopedFakeClock::ScopedFakeClock(std::optional<std::uint64_t> now) { set(now); }

// Restores the real clock, whatever fake time was set last.
ScopedFakeClock::~ScopedFakeClock() { g_fake_now.store(real_clock); }

void ScopedFakeClock::set(std::optional<std::uint64_t> now) { g_fake_now.store(encode(now)); }

void ScopedFakeClock::advance(std::uint64_t seconds)
{
    std::int64_t current = g_fake_now.load();
    // Does nothing while the fake clock is unset or unreadable.
    if (current >= 0)
        g_fake_now.store(current + static_cast<std::int64_t>(seconds));
}

}
