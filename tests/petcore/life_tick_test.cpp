/*
 * Tests for the periodic pet tick. Mood drifts and energy drains or rests depending on how long
 * ago the last touch was. Each tick adds 30 companion seconds, paid in 300-second steps under the
 * daily passive cap. The late-night milestone is checked too. run_pet_tick_once sends one
 * pet-state event carrying any new achievements.
 */
#include "pet_fixture.h"

#include "petcore/life_tick.h"
#include "petcore/pet_view.h"

#include <nlohmann/json.hpp>

namespace qm::petcore {
namespace {

using qm::testing::new_year_10am;
using qm::testing::one_day;

class LifeTick : public qm::testing::PetTest { };

// Reports whether the pet holds a milestone of the given kind.
bool holds(const Persisted& pet, std::string_view kind)
{
    return std::any_of(
        pet.milestones.begin(), pet.milestones.end(), [&](auto& m) { return m.kind == kind; });
}

TEST_F(LifeTick, mood_drifts_down_and_energy_drains_while_active_and_rests_otherwise)
{
    pet().mood = 0.5f;
    pet().energy = 0.5f;
    pet().last_interaction = new_year_10am - 1800; // by day the window is 1800 s: still active
    apply_pet_tick(core());
    // While active, a tick takes 0.004 from mood and 0.002 from energy.
    EXPECT_FLOAT_EQ(pet().mood, 0.496f);
    EXPECT_FLOAT_EQ(pet().energy, 0.498f);

    pet().last_interaction = new_year_10am - 1801;
    apply_pet_tick(core());
    // One second past the window, the pet counts as resting and energy rises by 0.01.
    EXPECT_FLOAT_EQ(pet().energy, 0.508f);

    pet().mood = 0.1f;
    apply_pet_tick(core());
    // Mood never drops below 0.1, and the tick stamps updated with the clock.
    EXPECT_EQ(pet().mood, 0.1f);
    EXPECT_EQ(pet().updated, new_year_10am);
}

TEST_F(LifeTick, every_five_minutes_of_company_pay_experience_an_acorn_and_bond)
{
    // Ten ticks of 30 s make one 300 s step, which pays 2 experience, 1 acorn and 0.4 bond.
    for (int tick = 1; tick <= 10; ++tick) {
        apply_pet_tick(core());
        EXPECT_EQ(pet().companion_secs, 30u * tick);
    }
    EXPECT_EQ(pet().companion_award_secs, 300u);
    EXPECT_EQ(pet().exp, 2u);
    EXPECT_EQ(pet().acorns, 1u);
    EXPECT_FLOAT_EQ(pet().bond, 0.4f);
    EXPECT_EQ(pet().daily_passive_exp, 2u);
    EXPECT_EQ(saved(), pet());
}

TEST_F(LifeTick, after_200_minutes_the_daily_cap_leaves_only_bond)
{
    // 400 ticks are 12000 s, or 40 steps, which reach the daily cap of 80 experience.
    for (int tick = 0; tick < 400; ++tick)
        apply_pet_tick(core());
    EXPECT_EQ(pet().daily_passive_exp, 80u);
    EXPECT_EQ(pet().acorns, 40u);
    std::uint32_t level = pet().level, exp = pet().exp;
    float bond = pet().bond;

    for (int tick = 0; tick < 10; ++tick)
        apply_pet_tick(core());
    EXPECT_EQ(pet().daily_passive_exp, 80u);
    EXPECT_EQ(pet().acorns, 40u);
    EXPECT_EQ(pet().level, level);
    EXPECT_EQ(pet().exp, exp);
    EXPECT_FLOAT_EQ(pet().bond, bond + 0.4f);

    // A new day resets the cap.
    m_clock.set(new_year_10am + one_day);
    // last_interaction moves with the clock so the pet stays active on the new day.
    pet().last_interaction = new_year_10am + one_day;
    for (int tick = 0; tick < 10; ++tick)
        apply_pet_tick(core());
    EXPECT_EQ(pet().daily_passive_exp, 2u);
    EXPECT_EQ(pet().acorns, 41u);
}

TEST_F(LifeTick, a_far_behind_companion_counter_catches_up_in_one_step_within_the_cap)
{
    // One tick adds 30 s, and the award counter jumps to the last multiple of 300. Only three
    // steps are paid (2 + 2 + 1) before reaching 80, but bond grows for every step, so it becomes
    // huge yet stays finite.
    pet().companion_secs = 1'000'000'000'000ull;
    pet().daily_passive_day = clock::day_number();
    pet().daily_passive_exp = 75;
    apply_pet_tick(core());
    EXPECT_EQ(pet().companion_award_secs, (1'000'000'000'030ull / 300) * 300);
    EXPECT_EQ(pet().daily_passive_exp, 80u);
    // 2 + 2 + 1 experience: three paid steps; and 15 each for the bond50 and bond200 achievements.
    EXPECT_EQ(pet().acorns, 3u + 30u);
    EXPECT_EQ(pet().exp, 5u);
    EXPECT_GT(pet().bond, 1e9f);
    EXPECT_TRUE(std::isfinite(pet().bond));

    pet().companion_secs = 900;
    pet().companion_award_secs = 0;
    pet().daily_passive_exp = 0;
    pet().bond = 0;
    apply_pet_tick(core());
    // 930 s yields three whole steps: 6 experience and 3 × 0.4 = 1.2 bond.
    EXPECT_EQ(pet().companion_award_secs, 900u);
    EXPECT_EQ(pet().daily_passive_exp, 6u);
    EXPECT_FLOAT_EQ(pet().bond, 1.2f);
}

TEST_F(LifeTick, a_late_night_together_is_remembered_before_three_oclock_only)
{
    const std::uint64_t jan2_0230 = 1735785000; // 2025-01-02 02:30 UTC
    struct Case {
        std::uint64_t now;
        std::uint64_t since_touch;
        bool awarded;
    };
    for (auto [now, since_touch, awarded] : {
             // A touch 600 s ago counts and 900 s does not. 23:00 counts, while 03:00 exactly is
             // too late.
             Case { jan2_0230, 600, true },
             Case { jan2_0230 + 1800, 600, false }, // 03:00 exactly
             Case { jan2_0230 - 12600, 600, true }, // 23:00
             Case { jan2_0230, 900, false },
         }) {
        SCOPED_TRACE(now);
        m_clock.set(now);
        pet().milestones.clear();
        pet().last_interaction = now - since_touch;
        std::uint32_t acorns = pet().acorns;
        apply_pet_tick(core());
        EXPECT_EQ(holds(pet(), "night_owl"), awarded);
        // The night_owl award pays 15 acorns.
        EXPECT_EQ(pet().acorns, acorns + (awarded ? 15 : 0));
    }
}

TEST_F(LifeTick, one_tick_sends_pet_state_with_the_new_achievements)
{
    // Being named unlocks the ach_named achievement, whose label rides in the tick's single event.
    pet().named = true;
    run_pet_tick_once(app());
    auto events = m_shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "pet-state");
    auto payload = nlohmann::ordered_json::parse(events[0].payload);
    EXPECT_EQ(
        payload["new_achievements"], nlohmann::ordered_json::array({ "🏷️ 有了名字" }));
    EXPECT_TRUE(holds(pet(), "ach_named"));
}

}
}
