/*
 * Tests for the daily quest's kind and view and for growth milestones at stages, streaks, agent
 * tasks and days together. They also cover achievements with their paid milestones, and the
 * fixed-size story that drops unpaid entries first. A milestone kind is paid once and stays held
 * afterwards.
 */
#include "pet_fixture.h"

#include "petcore/achievements.h"
#include "petcore/daily_quest.h"
#include "petcore/interactions.h"
#include "petcore/milestones.h"

#include <filesystem>

namespace qm::petcore {
namespace {

using qm::testing::new_year_10am;
using qm::testing::one_day;

class Milestones : public qm::testing::PetTest { };

std::vector<std::string> kinds(const Persisted& pet)
{
    std::vector<std::string> result;
    for (auto& milestone : pet.milestones)
        result.push_back(milestone.kind);
    return result;
}

TEST_F(Milestones, the_quest_kind_follows_the_day_number)
{
    // Day number mod 3 picks the kind: 1 is pat, 2 is agent, 0 is chat. It is both set and saved.
    EXPECT_EQ(clock::day_of_date(2025, 1, 1) % 3, 1u);
    EXPECT_EQ(pet().daily_quest_kind, "pat");
    for (auto [offset, kind] : { std::pair { 1, "agent" }, { 2, "chat" }, { 3, "pat" } }) {
        m_clock.set(new_year_10am + offset * one_day);
        ensure_daily_quest(core());
        EXPECT_EQ(pet().daily_quest_kind, kind);
        EXPECT_EQ(saved().daily_quest_kind, kind);
    }
}

TEST_F(Milestones,
    a_quest_kind_read_from_the_file_that_is_none_of_the_three_reads_as_chat_and_never_completes)
{
    // An unknown kind shows the chat texts but completes for none of the three kinds, until the
    // next day replaces it.
    pet().daily_quest_kind = "dance";
    DailyQuestView view = build_daily_quest_view(pet());
    EXPECT_EQ(view.title, "跟我说句话");
    EXPECT_EQ(view.description, "右键Bibo，随便聊一句就好。");
    EXPECT_EQ(view.reward, "+12 成长 · +8 🌰");
    for (auto kind : { "pat", "chat", "agent" })
        EXPECT_FALSE(complete_daily_quest(core(), kind));
    m_clock.set(new_year_10am + one_day);
    ensure_daily_quest(core());
    EXPECT_EQ(pet().daily_quest_kind, "agent");
}

TEST_F(Milestones, a_jump_from_level_5_to_16_awards_both_stages)
{
    // Jumping to level 16 crosses two stage thresholds; each pays 15 acorns, in stage order.
    pet().level = 16;
    check_growth_milestones(core());
    EXPECT_EQ(kinds(pet()), (std::vector<std::string> { "stage_6", "stage_16" }));
    EXPECT_EQ(pet().acorns, 30u);
    EXPECT_EQ(pet().milestones[1].text, "🌰 到「黏人」阶段咯，你说的话我都记着。");
    EXPECT_EQ(stage_label(16), "🌰 黏人");
    EXPECT_EQ(stage_label(5), "🥜 萌新");
    EXPECT_EQ(stage_label(51), "💞 老友");
}

TEST_F(Milestones, growth_lines_award_streaks_agent_tasks_and_days_together)
{
    // All crossed thresholds are awarded in one call, ordered streaks, agent tasks, then days
    // together.
    pet().streak_days = 30;
    pet().agent_tasks_seen = 10;
    m_clock.set(new_year_10am + 365 * one_day);
    check_growth_milestones(core());
    EXPECT_EQ(kinds(pet()),
        (std::vector<std::string> {
            "streak_7", "streak_30", "agent_10", "bday_7", "bday_30", "bday_100", "bday_365" }));
    EXPECT_EQ(pet().milestones.back().text, "🎂 我们认识满一年啦！");
    EXPECT_EQ(pet().milestones[3].text, "🎂 相遇第 7 天纪念。");
}

TEST_F(Milestones, a_bond_of_exactly_50_unlocks_its_achievement_with_a_paid_milestone)
{
    // Exactly 50 unlocks the achievement; its milestone pays 15, and a second check finds nothing
    // new.
    pet().bond = 50.0f;
    EXPECT_EQ(check_achievements(core()), (std::vector<std::string> { "❤️ 亲密度 50" }));
    EXPECT_EQ(pet().achievements, (std::vector<std::string> { "bond50" }));
    ASSERT_EQ(pet().milestones.size(), 1u);
    EXPECT_EQ(pet().milestones[0].kind, "ach_bond50");
    EXPECT_EQ(pet().milestones[0].text, "🏆 达成成就「❤️ 亲密度 50」。");
    EXPECT_EQ(pet().acorns, 15u);
    EXPECT_TRUE(check_achievements(core()).empty());
}

TEST_F(Milestones, days_together_never_count_while_the_clock_cannot_be_read)
{
    // With born_at 1, any readable clock is past 30 days, but an unreadable clock unlocks nothing.
    pet().born_at = 1;
    m_clock.set(std::nullopt);
    EXPECT_TRUE(check_achievements(core()).empty());
    m_clock.set(new_year_10am);
    EXPECT_EQ(check_achievements(core()), (std::vector<std::string> { "📅 相识满 30 天" }));
}

TEST_F(Milestones, entering_a_held_kind_again_changes_and_saves_nothing)
{
    // The first award pays 15. With the save file removed, the repeats by either function must
    // neither pay nor write it back.
    award_milestone(core(), "night_owl", "🌙");
    std::filesystem::remove(core().file_path);
    award_milestone(core(), "night_owl", "🌙");
    record_milestone(core(), "night_owl", "🌙");
    EXPECT_EQ(pet().acorns, 15u);
    EXPECT_EQ(pet().milestones.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(core().file_path));
}

TEST_F(Milestones, a_full_story_drops_paid_nothing_entries_before_awarded_ones)
{
    // The story holds 200 entries, so award 201 drops the oldest, kind_0.
    for (int i = 0; i < 200; ++i)
        award_milestone(core(), "kind_" + std::to_string(i), "t");
    award_milestone(core(), "extra", "t");
    EXPECT_EQ(pet().milestones.size(), 200u);
    EXPECT_EQ(pet().milestones.front().kind, "kind_1");

    // Marking two entries as work_ and daily_ makes them the first dropped, so front stays kind_1
    // while two more awards arrive.
    pet().milestones[150].kind = "work_codex_x";
    pet().milestones[160].kind = "daily_739252";
    award_milestone(core(), "extra_2", "t");
    award_milestone(core(), "extra_3", "t");
    EXPECT_EQ(pet().milestones.size(), 200u);
    EXPECT_EQ(pet().milestones.front().kind, "kind_1");
    for (auto& kind : kinds(pet()))
        EXPECT_FALSE(kind.starts_with("work_") || kind.starts_with("daily_")) << kind;
    // The dropped awarded kinds cannot be awarded again, so their acorns are never paid twice.
    std::uint32_t acorns = pet().acorns;
    award_milestone(core(), "kind_1", "t");
    EXPECT_EQ(pet().acorns, acorns);
}

}
}
