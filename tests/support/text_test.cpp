#include "support/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, a_character_split_by_a_byte_limit_is_left_out)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // "好" is three bytes, "😀" four.
    const Case cases[] = {
        { "好好", "好好" },
        { "好\xE5\xA5", "好" },
        { "好\xE5", "好" },
        { "a\xF0\x9F\x98", "a" },
        { "a😀", "a😀" },
        { "abc", "abc" },
        { "", "" },
        { "\xE5\xA5", "" },
        // Bytes that are no character stay where the limit put them.
        { "a\x80\x80", "a\x80\x80" },
        { "\x80\x80\x80\x80", "\x80\x80\x80\x80" },
    };
    for (const auto& entry : cases)
        EXPECT_EQ(qm::text::without_split_end(entry.text), entry.expected) << entry.text;
}

}
