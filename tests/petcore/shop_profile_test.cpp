/*
 * Tests feeding, buying and wearing outfits, and the owner profile commands, on the PetTest
 * fixture. Each test checks the record, the file that saved() reads back, and the events the
 * headless shell caught. The shop commands take an AppHandle and report to the shell. The profile
 * commands take only the state, and these tests see no event from them.
 */
#include "pet_fixture.h"

#include "petcore/pet_commands.h"
#include "petcore/profile.h"

#include <nlohmann/json.hpp>

namespace qm::petcore {
namespace {

using nlohmann::ordered_json;
using qm::testing::new_year_10am;

class Shop : public qm::testing::PetTest { };

// This case fixes the meaning of feed_pet's arguments. The price is 5 (10 acorns become 5), 0.3 is
// added to mood (0.9 + 0.3 capped at 1.0), 0.1 to energy (0.8 + 0.1 = 0.9) and 2.5 to bond (500 +
// 2.5). The food name appears in the thanks.
TEST_F(Shop, feeding_pays_changes_the_vitals_and_sends_state_thanks_and_a_hug_in_this_order)
{
    pet().acorns = 10;
    pet().mood = 0.9f;
    pet().bond = 500.0f;
    pet().last_interaction = 5;
    auto answer = commands::feed_pet(app(), 5, 0.3f, 0.1f, 2.5f, "🍓 草莓");
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(pet().acorns, 5u);
    EXPECT_EQ(pet().mood, 1.0f);
    EXPECT_FLOAT_EQ(pet().energy, 0.9f);
    EXPECT_EQ(pet().bond, 502.5f);
    EXPECT_EQ(pet().last_interaction, new_year_10am);
    EXPECT_EQ(pet().exp, 0u) << "feeding is no interaction";
    EXPECT_EQ(pet().last_seen_day, 0u);
    EXPECT_EQ(saved(), pet());

    auto events = m_shell.events();
    // The events come in a fixed order: state first, then a local say that quotes the food, then
    // the hug act.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "pet-state");
    EXPECT_EQ(events[0].payload, answer.value().json);
    EXPECT_EQ(events[1].name, "pbp-command");
    EXPECT_EQ(events[1].payload,
        R"({"emotion":"happy","local":true,"text":"🍓 草莓…嗯嗯，真好吃～谢谢你！","type":"say"})");
    EXPECT_EQ(events[2].name, "pbp-command");
    EXPECT_EQ(events[2].payload, R"({"action":"hug_leaf","type":"act"})");
}

// With 4 acorns against a price of 5, both commands fail with the same message and leave the
// record and the shell untouched.
TEST_F(Shop, feeding_or_buying_with_too_few_acorns_changes_and_sends_nothing)
{
    pet().acorns = 4;
    Persisted before = pet();
    auto fed = commands::feed_pet(app(), 5, 0.1f, 0.1f, 0.1f, "x");
    ASSERT_TRUE(fed.is_error());
    EXPECT_EQ(fed.error().message(), "橡果不够啦");
    auto bought = commands::buy_outfit(app(), "scarf", 5);
    ASSERT_TRUE(bought.is_error());
    EXPECT_EQ(bought.error().message(), "橡果不够啦");
    EXPECT_EQ(pet(), before);
    EXPECT_TRUE(m_shell.events().empty());
}

// Bond at FLT_MAX plus FLT_MAX stays at FLT_MAX, and mood minus FLT_MAX stays finite, so the saved
// record still parses.
TEST_F(Shop, additions_that_would_overflow_stay_finite)
{
    pet().acorns = 1;
    pet().bond = FLT_MAX;
    ASSERT_FALSE(commands::feed_pet(app(), 0, -FLT_MAX, 0.0f, FLT_MAX, "x").is_error());
    EXPECT_EQ(pet().bond, FLT_MAX);
    EXPECT_TRUE(std::isfinite(pet().mood));
    EXPECT_EQ(saved(), pet()) << "the record still reads back";
}

// Buying spends 20 of 30 acorns. Buying an owned outfit again succeeds at no cost, even with 0
// acorns. Equipping an outfit not owned leaves equipped empty, equipping an owned one sets it, and
// an empty id takes it off.
TEST_F(Shop, outfits_are_bought_once_and_only_owned_ones_are_worn)
{
    pet().acorns = 30;
    ASSERT_FALSE(commands::buy_outfit(app(), "scarf", 20).is_error());
    EXPECT_EQ(pet().acorns, 10u);
    EXPECT_TRUE(pet().equipped.empty()) << "buying does not put it on";
    pet().acorns = 0;
    ASSERT_FALSE(commands::buy_outfit(app(), "scarf", 20).is_error()) << "owned: costs nothing";
    EXPECT_EQ(commands::get_owned_outfits(state()).value(), R"(["scarf"])");

    auto worn = commands::equip_outfit(app(), "crown");
    EXPECT_EQ(ordered_json::parse(worn.value().json)["equipped"], "");
    EXPECT_EQ(ordered_json::parse(commands::equip_outfit(app(), "scarf").value().json)["equipped"],
        "scarf");
    EXPECT_EQ(ordered_json::parse(commands::equip_outfit(app(), "").value().json)["equipped"], "");
    // Five events: two purchases and three equips, the refused crown included.
    EXPECT_EQ(m_shell.events_named("pet-state").size(), 5u);
}

class OwnerProfile : public qm::testing::PetTest { };

// The owner name is trimmed and cut to 20 characters, and the call name is trimmed. An empty
// birthday stores none, so owner_age is null. The profile has 11 keys, begins with resident_id,
// and gives the pet's birthday from born_at.
TEST_F(OwnerProfile, names_are_trimmed_and_cut_and_bad_birthdays_store_nothing)
{
    auto answer = commands::update_owner_profile(
        state(), "  一二三四五六七八九十一二三四五六七八九十abcde ", " 老大 ", "");
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(pet().owner_name, "一二三四五六七八九十一二三四五六七八九十");
    EXPECT_EQ(pet().owner_call, "老大");
    auto profile = ordered_json::parse(answer.value().json);
    EXPECT_TRUE(profile["owner_age"].is_null());
    EXPECT_EQ(profile.size(), 11u);
    EXPECT_EQ(profile.begin().key(), "resident_id");
    EXPECT_EQ(profile["pet_birthday"], "2025-01-01");
    EXPECT_EQ(saved(), pet());

    // Month 13, 29 February in a year that is not a leap year, and a slash form are all refused as
    // malformed. A date after today is refused with its own message. Each refusal leaves the
    // earlier profile in place.
    for (auto [birthday, error] :
        { std::pair { "2000-13-01", "生日格式不正确" }, { "2001-02-29", "生日格式不正确" },
            { "01/02/2000", "生日格式不正确" }, { "2025-01-02", "生日不能晚于今天" } }) {
        SCOPED_TRACE(birthday);
        auto refused = commands::update_owner_profile(state(), "someone else", "x", birthday);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().message(), error);
        EXPECT_EQ(pet().owner_call, "老大");
    }
    EXPECT_TRUE(m_shell.events().empty());
}

// Age counts whole years. Someone born on 2000-03-01 is 24 on 28 February 2025 and 25 a day later,
// and today's date gives 0. The birthday is trimmed, as the spaces in the first case show.
TEST_F(OwnerProfile, the_age_counts_whole_years_and_today_is_a_valid_birthday)
{
    // 12:00 UTC on 28 February 2025, and the same time one day later.
    const std::uint64_t feb28_2025 = 1740744000, mar1_2025 = feb28_2025 + 86400;
    struct Case {
        std::uint64_t now;
        std::string_view birthday;
        std::uint32_t age;
    };
    for (auto [now, birthday, age] : {
             Case { feb28_2025, " 2000-03-01 ", 24 },
             Case { mar1_2025, "2000-03-01", 25 },
             Case { new_year_10am, "2025-01-01", 0 },
         }) {
        m_clock.set(now);
        auto answer = commands::update_owner_profile(state(), "", "", birthday);
        ASSERT_FALSE(answer.is_error()) << birthday;
        EXPECT_EQ(ordered_json::parse(answer.value().json)["owner_age"], age) << birthday;
    }
    EXPECT_EQ(pet().owner_birthday, "2025-01-01");
    EXPECT_EQ(ordered_json::parse(commands::get_identity_profile(state()).value())["privacy_note"],
        "居民号随机生成，不含设备、位置或真实身份信息。主人资料只保存在本机。");
}

}
}
