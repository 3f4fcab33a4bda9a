/*
 * Tests for record_agent_task and add_agent_tokens on the fixture's pet. They check experience and
 * acorns against the daily passive cap, the agent quest, per-agent stats, and the work milestone
 * kind built from the task id or title. They also check the per-day and total token counters,
 * their saturation, the token battle award, the once-a-day warning, and format_tokens. Every test
 * starts on the day after new_year_10am, which is an agent quest day.
 */
#include "pet_fixture.h"

#include "petcore/agent_work.h"

#include <limits>

namespace qm::petcore {
namespace {

using qm::testing::new_year_10am;
using qm::testing::one_day;

class AgentWork : public qm::testing::PetTest {
protected:
    AgentWork()
    {
        // An "agent" quest day: 2025-01-02.
        m_clock.set(new_year_10am + one_day);
    }
};

TEST_F(AgentWork, a_finished_task_near_the_cap_gets_only_what_is_left)
{
    pet().daily_passive_day = clock::day_number();
    // With 75 of today's passive experience already used, a finished task yields only the 5 left
    // under the cap, while acorns and bond are paid in full.
    pet().daily_passive_exp = 75;
    pet().daily_quest_done = true; // keep the quest's pay out of the sums
    pet().daily_quest_day = clock::day_number();
    pet().daily_quest_kind = "agent";
    record_agent_task(core(), "codex", true, "t1", "Fix it");
    EXPECT_EQ(pet().exp, 5u);
    EXPECT_EQ(pet().acorns, 3u);
    EXPECT_EQ(pet().bond, 2.0f);

    // A task that is not finished, with no id or title, changes neither experience nor acorns; it
    // adds only 0.3 bond, taking it from 2.0 to 2.3.
    record_agent_task(core(), "codex", false, std::nullopt, std::nullopt);
    EXPECT_EQ(pet().exp, 5u);
    EXPECT_EQ(pet().acorns, 3u);
    EXPECT_FLOAT_EQ(pet().bond, 2.3f);
}

TEST_F(AgentWork, a_finished_task_completes_the_agent_quest_once_and_records_its_work_once)
{
    // Only the first finished task completes the quest, and repeating the same id does not
    // complete it again.
    PetView first = record_agent_task(core(), "claude-code", true, "job-42", "Ship");
    EXPECT_TRUE(first.daily_quest_completed);
    EXPECT_EQ(first.last_agent, "claude-code");
    PetView second = record_agent_task(core(), "claude-code", true, "job-42", "Ship");
    EXPECT_FALSE(second.daily_quest_completed);

    // Both reports count toward tasks, but the work milestone for job-42 is kept only once.
    EXPECT_EQ(pet().agent_tasks_seen, 2u);
    EXPECT_EQ(pet().agent_stats["claude-code"].tasks, 2u);
    // 10 for the first task + 12 for the agent quest + 10 for the repeat.
    EXPECT_EQ(pet().exp, 10u + 12u + 10u);
    std::size_t work = 0;
    for (auto& milestone : pet().milestones)
        if (milestone.kind == "work_claude-code_job-42") {
            ++work;
            EXPECT_EQ(milestone.text, "🤝 我和 claude-code 陪你完成了「Ship」。");
        }
    EXPECT_EQ(work, 1u);
}

TEST_F(AgentWork, work_milestones_take_their_slug_from_the_id_or_the_title)
{
    struct Case {
        std::string_view agent;
        std::optional<std::string_view> task_id;
        std::optional<std::string_view> title;
        std::string kind;
        std::string text;
    };
    // Kinds that cannot be made from the id or title fall back to the day number plus a running
    // number.
    std::string day = std::to_string(clock::day_number());
    for (auto& c : {
             // Traces: spaces and parentheses drop out of an ASCII title ("Fixbug42"). A Chinese
             // title falls back to day_2. An empty but present id also falls back (day_3), even
             // with a usable title. An empty agent gives "work__x", and a missing title reads as
             // 一个任务. The 30-character agent name is cut to its first 20 characters in both kind
             // and text.
             Case { "codex", std::nullopt, "  Fix bug (42) ", "work_codex_Fixbug42",
                 "🤝 我和 codex 陪你完成了「Fix bug (42)」。" },
             Case { "codex", std::nullopt, "修好登录页", "work_codex_" + day + "_2",
                 "🤝 我和 codex 陪你完成了「修好登录页」。" },
             Case { "codex", "", "Has id", "work_codex_" + day + "_3",
                 "🤝 我和 codex 陪你完成了「Has id」。" },
             Case { "", "x", std::nullopt, "work__x",
                 "🤝 我和  陪你完成了「一个任务」。" },
             Case { "an-agent-with-a-very-long-name", "y", "t", "work_an-agent-with-a-very_y",
                 "🤝 我和 an-agent-with-a-very 陪你完成了「t」。" },
         }) {
        SCOPED_TRACE(c.kind);
        record_agent_task(core(), c.agent, true, c.task_id, c.title);
        ASSERT_EQ(pet().milestones.back().kind, c.kind);
        EXPECT_EQ(pet().milestones.back().text, c.text);
    }
    // An empty agent name creates no stats entry.
    EXPECT_EQ(pet().agent_stats.count(""), 0u);
}

TEST_F(AgentWork, tokens_add_up_per_day_and_award_a_token_battle_past_299999)
{
    // 200000 alone stays below the battle threshold, so nothing is paid yet.
    add_agent_tokens(core(), "codex", 200000, 0, false);
    EXPECT_EQ(pet().acorns, 0u);
    // Reaching 400000 today awards token_battle for 15 acorns and no experience. Only the
    // estimated 200000 goes into the estimated counters.
    add_agent_tokens(core(), "claude-code", 200000, 0, true);
    EXPECT_EQ(pet().tokens_today, 400000u);
    EXPECT_EQ(pet().tokens_total, 400000u);
    EXPECT_EQ(pet().estimated_tokens_today, 200000u);
    EXPECT_EQ(pet().agent_stats["claude-code"].estimated_tokens, 200000u);
    EXPECT_EQ(pet().last_agent, "claude-code");
    EXPECT_EQ(pet().milestones.back().kind, "token_battle");
    EXPECT_EQ(pet().acorns, 15u);
    EXPECT_EQ(pet().exp, 0u);

    // On a new day even a zero-token call resets today's counters; the totals are kept.
    m_clock.advance(one_day);
    add_agent_tokens(core(), "codex", 0, 0, false);
    EXPECT_EQ(pet().tokens_today, 0u);
    EXPECT_EQ(pet().estimated_tokens_today, 0u);
    EXPECT_EQ(pet().tokens_total, 400000u);
}

TEST_F(AgentWork, the_daily_warning_comes_once_a_day_when_crossing_the_threshold)
{
    // Threshold 100000: 60000 stays below it. Adding 50000 crosses it (110000) and warns. The next
    // 50000 (160000) does not warn again that day. A threshold of 0 never warns. The next day,
    // reaching exactly 100000 counts as crossing.
    EXPECT_FALSE(add_agent_tokens(core(), "codex", 60000, 100000, false).warned);
    EXPECT_TRUE(add_agent_tokens(core(), "codex", 50000, 100000, false).warned);
    EXPECT_FALSE(add_agent_tokens(core(), "codex", 50000, 100000, false).warned);
    EXPECT_FALSE(add_agent_tokens(core(), "codex", 500000, 0, false).warned) << "0 turns it off";
    m_clock.advance(one_day);
    EXPECT_TRUE(add_agent_tokens(core(), "codex", 100000, 100000, false).warned);
    EXPECT_EQ(saved(), pet());
}

TEST_F(AgentWork, token_counters_saturate_instead_of_wrapping)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // max - 1 plus 5 would wrap; each counter stops at max instead.
    add_agent_tokens(core(), "codex", max - 1, 0, true);
    add_agent_tokens(core(), "codex", 5, 0, true);
    EXPECT_EQ(pet().tokens_today, max);
    EXPECT_EQ(pet().tokens_total, max);
    EXPECT_EQ(pet().estimated_tokens_total, max);
    EXPECT_EQ(pet().agent_stats["codex"].tokens, max);
}

TEST(TokenTexts, format_tokens_writes_plain_k_and_m)
{
    // Below 1000 the count is written plainly; from 1000 it gets one decimal with k. 999999 rounds
    // to "1000.0k" rather than switching to M, because M starts only at 1000000.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        { 0, "0" },
        { 999, "999" },
        { 1000, "1.0k" },
        { 1500, "1.5k" },
        { 4600, "4.6k" },
        { 999999, "1000.0k" },
        { 1000000, "1.0M" },
        { 2500000, "2.5M" },
    };
    for (const auto& [tokens, text] : cases)
        EXPECT_EQ(format_tokens(tokens), text) << tokens;
}

}
}
