/*
 * Tests the pet view built from the record, its two JSON forms, and the naming and growth-detail
 * commands, using the PetTest fixture's fixed clock and headless shell. build_pet_view derives
 * emotion, dozing and today's tokens from the record and the clock. pet_view_to_json writes an
 * ordered text, and pet_view_to_value builds a value with sorted keys. Commands that take an
 * AppHandle report the new state to the shell as pet-state events.
 */
#include "pet_fixture.h"

#include "petcore/agent_work.h"
#include "petcore/growth_detail.h"
#include "petcore/naming.h"
#include "petcore/pet_commands.h"
#include "petcore/pet_view.h"

#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qm::petcore {
namespace {

using nlohmann::ordered_json;
using qm::testing::new_year_10am;
using qm::testing::one_day;

class PetViewTest : public qm::testing::PetTest { };

// Collects keys in iteration order. For ordered_json this is the order the keys appeared in the
// text, and that order is what the tests compare.
std::vector<std::string> keys_of(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A fresh pet at level 7 shows exp_next 400, bond written as 0.0, and mood 0.8 written short. The
// one-shot fields checkin, reaction, last_agent and new_achievements are unset, so only the 19
// regular keys appear.
TEST_F(PetViewTest, the_ordered_text_has_19_keys_without_one_shot_fields_and_short_floats)
{
    pet().level = 7;
    std::string text = pet_view_to_json(build_pet_view(pet()));
    EXPECT_TRUE(text.starts_with(
        R"({"mood":0.8,"energy":0.8,"emotion":"happy","dozing":false,"level":7,"exp":0,)"
        R"("exp_next":400,"name":"Bibo","named":false,"age_days":0,"bond":0.0,"stage":"🌱 熟络",)"))
        << text;
    auto object = ordered_json::parse(text);
    EXPECT_EQ(keys_of(object),
        (std::vector<std::string> { "mood", "energy", "emotion", "dozing", "level", "exp",
            "exp_next", "name", "named", "age_days", "bond", "stage", "streak", "agent_tasks",
            "tokens_today", "acorns", "equipped", "daily_quest", "daily_quest_completed" }));
    EXPECT_EQ(keys_of(object["daily_quest"]),
        (std::vector<std::string> {
            "kind", "title", "description", "progress", "target", "done", "reward" }));
}

// Setting the four one-shot fields raises the count from 19 to 23 in both forms. The sorted value
// orders keys alphabetically, inside daily_quest too. It writes mood as the float widened to
// double and turns an infinite bond into null.
TEST_F(PetViewTest, the_value_form_sorts_keys_widens_floats_and_nulls_what_is_not_finite)
{
    PetView view = build_pet_view(pet());
    view.checkin = 3;
    view.reaction = "annoyed";
    view.last_agent = "codex";
    view.new_achievements = { "🏷️ 有了名字" };
    view.bond = INFINITY;
    json::Sorted value = pet_view_to_value(view);
    std::string text = json::write_compact(value);
    EXPECT_TRUE(
        text.starts_with(R"({"acorns":0,"age_days":0,"agent_tasks":0,"bond":null,"checkin":3,)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("tokens_today":0})")) << text;
    EXPECT_NE(text.find(R"("mood":0.800000011920929)"), std::string::npos) << text;
    EXPECT_EQ(value.size(), 23u);
    EXPECT_EQ(value["daily_quest"].begin().key(), "description");

    // The ordered text writes the same one-shot fields in declaration order.
    auto ordered = ordered_json::parse(pet_view_to_json(view));
    EXPECT_EQ(ordered.size(), 23u);
    EXPECT_TRUE(ordered["bond"].is_null());
}

TEST_F(PetViewTest, emotion_and_dozing_follow_energy_mood_and_the_hour)
{
    struct Case {
        std::uint64_t now;
        std::uint64_t since_touch;
        float mood, energy;
        std::string_view emotion;
        bool dozing;
    };
    // 10:00 plus 13h30m and 12h59m, that is 23:30 and 22:59 UTC on 1 January.
    const std::uint64_t jan1_2330 = 1735774200, jan1_2259 = 1735772340;
    for (auto& c : {
             Case { new_year_10am, 60, 0.9f, 0.1f, "sleepy", false },
             Case { new_year_10am, 60, 0.75f, 0.5f, "happy", false },
             Case { new_year_10am, 60, 0.25f, 0.5f, "sad", false },
             Case { new_year_10am, 60, 0.5f, 0.5f, "idle", false },
             Case { jan1_2330, 301, 0.9f, 0.9f, "sleepy", true },
             Case { jan1_2259, 1800, 0.9f, 0.9f, "happy", false },
             Case { jan1_2259, 1801, 0.9f, 0.9f, "sleepy", true },
         }) {
        SCOPED_TRACE(c.now + c.since_touch);
        m_clock.set(c.now);
        pet().last_interaction = c.now - c.since_touch;
        pet().mood = c.mood;
        pet().energy = c.energy;
        PetView view = build_pet_view(pet());
        EXPECT_EQ(view.emotion, c.emotion);
        EXPECT_EQ(view.dozing, c.dozing);
    }
}

// Tokens belong to the day they were counted. On the next day the view and the growth detail show
// zero for today, while the record's tokens_today field and the total still hold 1234.
TEST_F(PetViewTest, yesterdays_tokens_show_as_none_today_while_the_record_keeps_them)
{
    add_agent_tokens(core(), "codex", 1234, 0, true);
    EXPECT_EQ(build_pet_view(pet()).tokens_today, 1234u);
    m_clock.set(new_year_10am + one_day);
    EXPECT_EQ(build_pet_view(pet()).tokens_today, 0u);
    GrowthDetail detail = build_growth_detail(pet());
    EXPECT_EQ(detail.tokens_today, 0u);
    EXPECT_EQ(detail.estimated_tokens_today, 0u);
    EXPECT_EQ(detail.tokens_total, 1234u);
    EXPECT_EQ(pet().tokens_today, 1234u);
}

// A blank name keeps Bibo but still marks the pet named, adds the met milestone, pays 15 acorns
// and saves. It sends one pet-state event whose payload is the command's answer. A later rename
// through the core function trims the name and cuts it to 12 characters, but pays nothing more.
TEST_F(PetViewTest, naming_trims_truncates_keeps_the_old_name_when_blank_and_sends_pet_state)
{
    auto answer = commands::set_pet_name(app(), "   ");
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(pet().name, "Bibo");
    EXPECT_TRUE(pet().named);
    ASSERT_EQ(pet().milestones.size(), 1u);
    EXPECT_EQ(
        pet().milestones[0].text, "🥜 你给我起了名字「Bibo」，我们成了朋友。");
    EXPECT_EQ(pet().acorns, 15u);
    EXPECT_EQ(saved(), pet());
    auto events = m_shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "pet-state");
    EXPECT_EQ(events[0].payload, answer.value().json);

    set_pet_name(core(), "  一二三四五六七八九十abcdefghij  ");
    // Trimmed first, then cut to ten Chinese characters plus ab, 12 in all.
    EXPECT_EQ(pet().name, "一二三四五六七八九十ab");
    EXPECT_EQ(pet().acorns, 15u) << "a rename pays nothing";
    EXPECT_TRUE(pet().achievements.empty()) << "naming itself tests no achievement";
}

// The achievements list holds the full catalogue of 10 entries with their earned flags, and lv10
// is sixth. Agents are listed by tokens from most to least, and the tie at 500 puts a before b.
TEST_F(PetViewTest, growth_detail_lists_every_achievement_and_agents_by_tokens)
{
    pet().achievements = { "lv10" };
    // Each triple holds tasks, tokens and estimated tokens, as the expected text shows.
    pet().agent_stats = { { "b", { 1, 500, 0 } }, { "a", { 2, 500, 7 } }, { "c", { 0, 900, 0 } } };
    auto text = commands::get_growth_detail(state()).value();
    auto detail = ordered_json::parse(text);
    EXPECT_EQ(keys_of(detail),
        (std::vector<std::string> { "tokens_today", "tokens_total", "estimated_tokens_today",
            "estimated_tokens_total", "achievements", "agents" }));
    ASSERT_EQ(detail["achievements"].size(), 10u);
    EXPECT_EQ(
        detail["achievements"][5].dump(), R"({"id":"lv10","label":"🌱 长到 Lv10","earned":true})");
    EXPECT_EQ(detail["achievements"][0]["earned"], false);
    EXPECT_EQ(detail["agents"].dump(),
        R"([{"name":"c","tasks":0,"tokens":900,"estimated_tokens":0},{"name":"a","tasks":2,"tokens":500,"estimated_tokens":7},)"
        R"({"name":"b","tasks":1,"tokens":500,"estimated_tokens":0}])");
}

}
}
