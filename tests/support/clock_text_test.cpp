/*
 * Tests date arithmetic, local day numbers, the fake clock, and the character-based text helpers.
 * Day numbers count 0001-01-01 as day 1, so 1970-01-01 is 719163. 2024-02-29 and 2024-03-01 are
 * consecutive days.
 */
#include "support/clock.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(Clock, day_numbers_count_from_the_first_of_january_of_year_one)
{
    struct Case {
        int year;
        unsigned month, day;
        std::uint32_t number;
    };
    for (auto [year, month, day, number] :
        std::initializer_list<Case> { { 1, 1, 1, 1 }, { 1, 1, 2, 2 }, { 1970, 1, 1, 719163 },
            { 2024, 2, 29, 738945 }, { 2024, 3, 1, 738946 }, { 2025, 1, 1, 739252 } })
        EXPECT_EQ(qm::clock::day_of_date(year, month, day), number)
            << year << "-" << month << "-" << day;
    // 739252 % 3 = 1.
    EXPECT_EQ(qm::clock::day_of_date(2025, 1, 1) % 3, 1u);
}

TEST(Clock, a_new_day_begins_at_local_midnight)
{
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 2024-12-31 16:00 UTC is 2025-01-01 00:00 in Shanghai.
    EXPECT_EQ(qm::clock::local_day_number(1735660799), 739251u);
    // One second earlier is still day 739251; this instant is local midnight and starts day
    // 739252.
    EXPECT_EQ(qm::clock::local_day_number(1735660800), 739252u);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The same instant in UTC is still 2024-12-31. TZ is changed for the whole process and is left
    // as UTC.
    EXPECT_EQ(qm::clock::local_day_number(1735660800), 739251u);
}

TEST(Clock, a_fake_clock_can_be_unreadable_and_durations_never_go_negative)
{
    // A fake clock with no value makes now_unix empty, and now_or_zero turns that into 0.
    qm::clock::ScopedFakeClock clock(std::nullopt);
    EXPECT_FALSE(qm::clock::now_unix().has_value());
    EXPECT_EQ(qm::clock::now_or_zero(), 0u);
    clock.set(100);
    clock.advance(20);
    EXPECT_EQ(qm::clock::now_or_zero(), 120u);
    // An end earlier than the start gives 0 instead of wrapping around.
    EXPECT_EQ(qm::clock::seconds_between(200, 120), 0u);
}

TEST(Text, truncation_counts_characters_not_bytes)
{
    EXPECT_EQ(qm::text::truncate_chars("小橡果abcd", 5), "小橡果ab");
    EXPECT_EQ(qm::text::truncate_chars("abc", 10), "abc");
    EXPECT_EQ(qm::text::truncate_chars("abc", 0), "");
    // Each emoji counts as one character, although it takes several bytes.
    EXPECT_EQ(qm::text::truncate_chars("🥜🌰x", 2), "🥜🌰");
    EXPECT_EQ(qm::text::count_chars("小橡果abcd"), 7u);
}

TEST(Text, trimming_removes_unicode_white_space_at_both_ends)
{
    EXPECT_EQ(qm::text::trim("   "), "");
    EXPECT_EQ(qm::text::trim("\u3000 Bibo\t\n"), "Bibo");
    EXPECT_EQ(qm::text::trim(" 温柔 好奇 "), "温柔 好奇");
}

TEST(Text, invalid_utf8_is_replaced)
{
    // The 0xff byte becomes the three bytes expected, while a valid character passes through
    // unchanged.
    EXPECT_EQ(qm::text::to_valid_utf8("a\xff"
                                      "b"),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_EQ(qm::text::to_valid_utf8("小"), "小");
}

}
