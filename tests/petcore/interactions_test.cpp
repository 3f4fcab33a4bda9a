/*
 * Tests for experience and level-ups, daily check-ins with streaks and bond, poke annoyance over a
 * sliding 60-second window, and pat and chat pay against the day's quest. Except for the level
 * tests, the interactions run through record_interaction on the fixture's pet at new_year_10am, a
 * pat quest day.
 */
#include "pet_fixture.h"

#include "petcore/interactions.h"
#include "petcore/levels.h"

namespace qm::petcore {
namespace {

using qm::testing::new_year_10am;
using qm::testing::one_day;

class Interactions : public qm::testing::PetTest { };

TEST_F(Interactions, level_ups_span_several_levels_and_cheer_the_pet)
{
    struct Case {
        std::uint32_t level, exp, gain, level_after, exp_after;
    };
    for (auto [level, exp, gain, level_after, exp_after] : {
             // Leaving level 1 takes 100 experience and leaving level 2 takes 150. So 95+10 gives
             // level 2 with 5 left, and 0+260 gives level 3 with 260-100-150 = 10. A level-up sets
             // mood to 1.0.
             Case { 1, 95, 10, 2, 5 },
             Case { 1, 0, 260, 3, 10 },
             Case { 1, 0, 99, 1, 99 },
         }) {
        Persisted pet;
        pet.mood = 0.3f;
        pet.level = level;
        pet.exp = exp;
        add_exp(pet, gain);
        EXPECT_EQ(pet.level, level_after);
        EXPECT_EQ(pet.exp, exp_after);
        EXPECT_EQ(pet.mood, level_after > level ? 1.0f : 0.3f);
    }
}

TEST_F(Interactions, a_huge_stored_level_neither_loops_nor_wraps)
{
    Persisted pet;
    // exp 4294967295 is below the 214748364800 needed to leave that level, so nothing changes. The
    // need is computed in 64 bits, which matches (level + 1) × 50 without wrapping.
    pet.level = 4294967295u;
    pet.exp = 4294967295u;
    apply_level_ups(pet);
    EXPECT_EQ(pet.level, 4294967295u);
    EXPECT_EQ(exp_to_leave(pet.level), 214748364800ull);

    pet.level = 1;
    // exp is still 4294967295 here, so the 10 added must saturate rather than wrap to a small
    // value.
    add_exp(pet, 10); // saturates instead of wrapping, then levels up
    EXPECT_GT(pet.level, 1u);
}

TEST_F(Interactions, the_streak_survives_one_missed_day_but_not_two)
{
    struct Case {
        std::uint64_t next_after;
        std::uint32_t streak;
    };
    for (auto [next_after, streak] :
        { Case { 1 * one_day, 2 }, Case { 2 * one_day, 2 }, Case { 3 * one_day, 1 } }) {
        m_clock.set(new_year_10am);
        pet().last_seen_day = 0;
        pet().streak_days = 0;
        EXPECT_EQ(record_interaction(core(), "").checkin, 1u);
        m_clock.set(new_year_10am + next_after);
        EXPECT_EQ(record_interaction(core(), "").checkin, streak);
        EXPECT_EQ(record_interaction(core(), "").checkin, std::nullopt) << "one check-in a day";
    }
}

TEST_F(Interactions, a_check_in_pays_and_caps_the_bond_at_a_week)
{
    // Last seen the day before with a streak of 9, so this check-in makes 10, and the bond is
    // capped at 7.
    pet().last_seen_day = clock::day_of_date(2024, 12, 31);
    pet().streak_days = 9;
    PetView view = record_interaction(core(), "something else");
    EXPECT_EQ(view.checkin, 10u);
    EXPECT_EQ(pet().bond, 7.0f);
    // 5 for the check-in, 15 each for the streak_7 milestone and the streak7 achievement.
    EXPECT_EQ(pet().acorns, 35u);
    EXPECT_EQ(pet().exp, 10u);
    EXPECT_EQ(pet().energy, 1.0f);
    EXPECT_EQ(pet().last_interaction, new_year_10am);
    EXPECT_EQ(saved(), pet());
}

TEST_F(Interactions, the_ninth_poke_within_a_minute_annoys_and_an_old_poke_expires)
{
    // After this call the pokes below earn only their own experience.
    record_interaction(core(), ""); // today's check-in out of the way
    std::uint32_t exp = pet().exp;
    // Eight pokes one second apart each add 1 experience without a reaction.
    for (int i = 0; i < 8; ++i) {
        PetView view = record_interaction(core(), "poke");
        EXPECT_EQ(view.reaction, std::nullopt);
        m_clock.advance(1);
    }
    EXPECT_EQ(pet().exp, exp + 8);
    float mood = pet().mood;
    // The ninth within 60 s earns nothing and lowers mood by 0.05, with a floor of 0.1.
    PetView ninth = record_interaction(core(), "poke");
    EXPECT_EQ(ninth.reaction, "annoyed");
    EXPECT_EQ(pet().exp, exp + 8);
    EXPECT_FLOAT_EQ(pet().mood, std::max(mood - 0.05f, 0.1f));

    // 60 s after the first poke that one has expired, but eight remain: still annoyed.
    m_clock.set(new_year_10am + 60);
    EXPECT_EQ(record_interaction(core(), "poke").reaction, "annoyed");
    // Two more seconds and three have expired.
    m_clock.set(new_year_10am + 62);
    EXPECT_EQ(record_interaction(core(), "poke").reaction, std::nullopt);
}

TEST_F(Interactions, a_pat_on_a_pat_day_completes_the_quest_once)
{
    ASSERT_EQ(pet().daily_quest_kind, "pat");
    PetView first = record_interaction(core(), "pat");
    EXPECT_TRUE(first.daily_quest_completed);
    EXPECT_TRUE(first.daily_quest.done);
    // Check-in 10 + pat 2 + quest 12; acorns 5 + 1 + 8; bond 1 + 1 + 3.
    EXPECT_EQ(pet().exp, 24u);
    EXPECT_EQ(pet().acorns, 14u);
    EXPECT_EQ(pet().bond, 5.0f);
    ASSERT_FALSE(pet().milestones.empty());
    EXPECT_EQ(
        pet().milestones.back().kind, "daily_" + std::to_string(clock::day_of_date(2025, 1, 1)));
    EXPECT_EQ(pet().milestones.back().text, "☀️ 今天我们完成了「摸摸我一下」。");

    // Without the quest or the check-in, a pat pays 2 experience and 1 acorn.
    PetView second = record_interaction(core(), "pat");
    EXPECT_FALSE(second.daily_quest_completed);
    EXPECT_EQ(pet().exp, 26u);
    EXPECT_EQ(pet().acorns, 15u);
}

TEST_F(Interactions, a_chat_on_a_pat_day_completes_nothing)
{
    PetView view = record_interaction(core(), "chat");
    EXPECT_FALSE(view.daily_quest_completed);
    // Check-in 10 + chat 5 experience, bond 1 + 3, acorns 5 + 2, with no quest pay.
    EXPECT_EQ(pet().exp, 15u);
    EXPECT_EQ(pet().bond, 4.0f);
    EXPECT_EQ(pet().acorns, 7u);
}

TEST_F(Interactions, record_interaction_sends_no_event)
{
    // record_interaction changes state only; sending events is left to callers such as the tick.
    record_interaction(core(), "pat");
    EXPECT_TRUE(m_shell.events().empty());
}

}
}
