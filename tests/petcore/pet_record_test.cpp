/*
 * Tests how load_pet_state reads, completes, repairs and rewrites petstate.json in a temporary
 * data folder, and how save_pet_state reports a failed save. The clock is fixed at 10:00 UTC on 1
 * January 2025. Each PetRecord test writes the file text itself, loads a PetCore from the folder,
 * and checks both the record in memory and the text saved back, parsing that text again with
 * parse_pet. Two further tests check the resident id layout and character counting in
 * truncate_chars.
 */
#include "pet_fixture.h"

#include "common/disk_limit.h"
#include "common/temp_home.h"
#include "petcore/daily_quest.h"
#include "petcore/pet_record.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace qm::petcore {
namespace {

using qm::testing::new_year_10am;
using qm::testing::TempHome;

// Unlike PetTest it holds no AppState and no shell, so each test calls load_pet_state directly and
// may load the same folder several times.
class PetRecord : public ::testing::Test {
protected:
    // use_utc runs inside the comma expression before the clock is built, so TZ is already UTC
    // when ScopedFakeClock starts at new_year_10am.
    PetRecord()
        : m_clock((qm::testing::use_utc(), new_year_10am))
    {
    }

    // This is the path load_pet_state is expected to use; the first test compares core.file_path
    // against it.
    std::filesystem::path file() const { return m_home.data_folder() / "petstate.json"; }

    // ASSERT_FALSE inside a helper returns only from this helper, not from the calling test.
    void write(std::string_view text) const
    {
        ASSERT_FALSE(files::write_atomically(file(), text).is_error());
    }

    // Returns an empty string when the file is absent; value() assumes the read itself did not
    // fail.
    std::string saved_text() const { return files::read_if_exists(file()).value().value_or(""); }

    // Declared before m_clock, so the temporary home is built first and is destroyed after the
    // clock.
    TempHome m_home;
    clock::ScopedFakeClock m_clock;
};

// An empty folder gives the default pet, which is written at once. The text on disk must therefore
// parse back equal to the record and begin with mood and then energy.
TEST_F(PetRecord, a_fresh_folder_starts_a_fresh_pet_and_saves_it_with_todays_quest)
{
    PetCore core = load_pet_state(m_home.data_folder());
    const Persisted& pet = core.pet;
    EXPECT_EQ(core.file_path, file());
    EXPECT_EQ(pet.mood, 0.8f);
    EXPECT_EQ(pet.born_at, new_year_10am);
    EXPECT_EQ(pet.updated, new_year_10am);
    EXPECT_EQ(pet.name, "Bibo");
    EXPECT_EQ(pet.daily_quest_day, clock::day_of_date(2025, 1, 1));
    EXPECT_EQ(pet.daily_quest_kind, "pat");
    EXPECT_TRUE(core.recent_pokes.empty());

    auto stored = parse_pet(saved_text());
    ASSERT_FALSE(stored.is_error());
    EXPECT_EQ(stored.value(), pet);
    EXPECT_TRUE(saved_text().starts_with(R"({"mood":0.8,"energy":0.8,)"));
}

TEST_F(PetRecord, a_file_with_only_the_required_keys_is_completed_and_rewritten_with_every_key)
{
    // Only mood, energy, last_interaction and updated are given. The unknown key, with its nested
    // values, must not stop the read and must be dropped on the rewrite.
    write(R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"unknown":[1,{"x":null}]})");
    PetCore core = load_pet_state(m_home.data_folder());
    const Persisted& pet = core.pet;
    EXPECT_EQ(pet.name, "Bibo");
    EXPECT_EQ(pet.level, 1u);
    EXPECT_EQ(pet.personality, "温柔好奇");
    EXPECT_EQ(pet.born_at, new_year_10am);
    // A record without a resident id gets a new one; 22 is the length the ResidentId test checks.
    EXPECT_EQ(pet.resident_id.size(), 22u);
    EXPECT_EQ(pet.acorns, 0u);
    EXPECT_TRUE(pet.milestones.empty());

    auto rewritten = nlohmann::ordered_json::parse(saved_text());
    // The rewrite writes every field of the record, 40 keys in all, not just the keys that were
    // read.
    EXPECT_EQ(rewritten.size(), 40u);
    EXPECT_FALSE(rewritten.contains("unknown"));
}

// Each text fails to load for its own reason: updated is missing, a key appears twice, level is
// fractional, acorns is negative, or text follows the object. In every case the loader falls back
// to the fresh pet and moves the bad file aside exactly once.
TEST_F(PetRecord, an_unreadable_file_yields_the_fresh_pet_and_is_kept_aside)
{
    for (std::string_view text : {
             R"({"mood":0.5,"energy":0.5,"last_interaction":1})",
             R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"updated":2})",
             R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"level":1.5})",
             R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"acorns":-1})",
             R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1} x)",
         }) {
        SCOPED_TRACE(text);
        // Clears the aside file left by the previous case, so the count below sees only this
        // case's file.
        std::filesystem::remove_all(m_home.data_folder());
        write(text);
        PetCore core = load_pet_state(m_home.data_folder());
        EXPECT_EQ(core.pet.mood, 0.8f);
        // The fresh pet's last_interaction is now, not the 1 stored in the bad file.
        EXPECT_EQ(core.pet.last_interaction, new_year_10am);

        std::size_t kept_aside = 0;
        // Each bool adds as 0 or 1, so this counts the files whose names start with the aside
        // prefix.
        for (auto& entry : std::filesystem::directory_iterator(m_home.data_folder()))
            kept_aside += entry.path().filename().string().starts_with("petstate.json.unreadable-");
        EXPECT_EQ(kept_aside, 1u);
    }
}

// A record that is named but has no met milestone gets one put before the existing milestones,
// stamped with born_at 77, and earns no acorns. Loading a second time must not add another.
TEST_F(PetRecord, a_named_pet_without_met_gains_it_at_the_front_once_and_without_acorns)
{
    write(
        R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"named":true,"name":"小栗","born_at":77,)"
        R"("milestones":[{"ts":90,"kind":"night_owl","text":"n"}]})");
    PetCore core = load_pet_state(m_home.data_folder());
    ASSERT_EQ(core.pet.milestones.size(), 2u);
    EXPECT_EQ(core.pet.milestones[0],
        (Milestone {
            77, "met", "🥜 你给我起了名字「小栗」，我们成了朋友。" }));
    EXPECT_EQ(core.pet.acorns, 0u);

    // The second load reads the file that the first load rewrote, so this checks that the repair
    // was saved and is not repeated.
    PetCore again = load_pet_state(m_home.data_folder());
    EXPECT_EQ(again.pet.milestones.size(), 2u);
}

// Only a personality made entirely of whitespace is replaced by the default. One with real text is
// kept untrimmed, spaces included.
TEST_F(PetRecord, a_blank_personality_is_repaired_and_another_is_kept)
{
    write(R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"personality":"   "})");
    EXPECT_EQ(load_pet_state(m_home.data_folder()).pet.personality, "温柔好奇");
    write(R"({"mood":0.5,"energy":0.5,"last_interaction":1,"updated":1,"personality":" 爱睡觉 "})");
    EXPECT_EQ(load_pet_state(m_home.data_folder()).pet.personality, " 爱睡觉 ");
}

// Loading moves mood and energy forward by the time since updated. It leaves exp, acorns,
// companion_secs and last_seen_day as they were stored.
TEST_F(PetRecord, the_time_closed_catches_up_mood_and_energy_only)
{
    struct Case {
        std::uint64_t closed_at;
        float mood;
        float energy;
    };
    for (auto [closed_at, mood, energy] : {
             // Ten minutes at 0.004 mood lost and 0.01 energy gained per minute gives 0.8 - 0.08 =
             // 0.72 and 0.2 + 0.2 = 0.4. Over 120 minutes the mood drop would be 0.48, but it
             // stops at 0.25, and energy stops at 1.0. An updated time later than now moves
             // nothing.
             Case { new_year_10am - 600, 0.8f - 20 * 0.004f, 0.2f + 20 * 0.01f }, // ten minutes
             Case { new_year_10am - 7200, 0.8f - 0.25f, 1.0f }, // two hours: the drop is capped
             Case { new_year_10am + 3600, 0.8f, 0.2f },         // the clock was set back
         }) {
        SCOPED_TRACE(closed_at);
        write(R"({"mood":0.8,"energy":0.2,"last_interaction":5,"updated":)"
            + std::to_string(closed_at) + R"(,"exp":3,"acorns":4,"companion_secs":60})");
        PetCore core = load_pet_state(m_home.data_folder());
        EXPECT_FLOAT_EQ(core.pet.mood, mood);
        EXPECT_FLOAT_EQ(core.pet.energy, energy);
        EXPECT_EQ(core.pet.updated, new_year_10am);
        EXPECT_EQ(core.pet.exp, 3u);
        EXPECT_EQ(core.pet.acorns, 4u);
        EXPECT_EQ(core.pet.companion_secs, 60u);
        // Loading sets no seen day.
        EXPECT_EQ(core.pet.last_seen_day, 0u);
    }

    // updated 1 lies far back, so the capped drop of 0.25 from 0.2 would go below zero; mood stops
    // at its floor of 0.1 instead.
    write(R"({"mood":0.2,"energy":0.5,"last_interaction":5,"updated":1})");
    EXPECT_EQ(load_pet_state(m_home.data_folder()).pet.mood, 0.1f);
}

// Values outside the range 0.1 to 1.0 are clamped to its nearer end, both on load and in the saved
// text.
TEST_F(PetRecord, mood_and_energy_from_the_file_are_brought_into_their_range_and_saved_so)
{
    struct Case {
        std::string_view stored;
        float kept;
    };
    // Read on the minute it was saved: no catch-up moves them.
    for (auto [stored, kept] : {
             // 1e39 is beyond the largest float, yet it still ends at the top of the range, 1.0.
             Case { "1e39", 1.0f }, // past the float range
             Case { "3.0", 1.0f },
             Case { "-2", 0.1f },
             Case { "0", 0.1f },
             Case { "0.45", 0.45f },
         }) {
        SCOPED_TRACE(stored);
        // updated equals the fixed now, so zero minutes pass and only the clamp changes the
        // values.
        write(R"({"mood":)" + std::string(stored) + R"(,"energy":)" + std::string(stored)
            + R"(,"last_interaction":5,"updated":)" + std::to_string(new_year_10am) + "}");
        PetCore core = load_pet_state(m_home.data_folder());
        EXPECT_EQ(core.pet.mood, kept);
        EXPECT_EQ(core.pet.energy, kept);
        auto stored_again = parse_pet(saved_text());
        ASSERT_FALSE(stored_again.is_error());
        EXPECT_EQ(stored_again.value().mood, kept);
        EXPECT_EQ(stored_again.value().energy, kept);
    }
}

// While DiskLimit is in scope, saving fails and save_failure holds a message naming the file; a
// second failure keeps it set. The file keeps its earlier acorns of 0 until a save after the limit
// is lifted clears save_failure and writes 7.
TEST_F(PetRecord, a_failed_save_is_remembered_until_a_save_succeeds)
{
    PetCore core = load_pet_state(m_home.data_folder());
    EXPECT_FALSE(core.save_failure);
    {
        qm::testing::DiskLimit full(64);
        core.pet.acorns = 7;
        save_pet_state(core);
        ASSERT_TRUE(core.save_failure);
        EXPECT_NE(core.save_failure->find("petstate.json"), std::string::npos)
            << *core.save_failure;
        save_pet_state(core);
        EXPECT_TRUE(core.save_failure);
    }
    EXPECT_EQ(parse_pet(saved_text()).value().acorns, 0u);
    save_pet_state(core);
    EXPECT_FALSE(core.save_failure);
    EXPECT_EQ(parse_pet(saved_text()).value().acorns, 7u);
}

// Checks 200 generated ids. Each is BB- followed by four groups of four characters starting at 3,
// 8, 13 and 18, with dashes at 7, 12 and 17, and the last group begins with 4.
TEST(ResidentId, is_BB_and_four_groups_of_upper_case_hex_with_the_version_digit)
{
    for (int i = 0; i < 200; ++i) {
        std::string id = new_resident_id();
        ASSERT_EQ(id.size(), 22u);
        EXPECT_TRUE(id.starts_with("BB-"));
        for (std::size_t at : { 7u, 12u, 17u })
            EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id[18], '4') << id;
        // Only upper case passes: lower-case a to f would fail this check.
        for (std::size_t at = 3; at < id.size(); ++at)
            if (id[at] != '-') {
                EXPECT_TRUE(std::isdigit(id[at]) || (id[at] >= 'A' && id[at] <= 'F')) << id;
            }
    }
}

// Each of the three multi-byte characters counts as one, so a limit of 5 keeps them and ab. A
// limit of 0 gives an empty string, and a limit past the length returns the text unchanged.
TEST(TruncateChars, counts_every_character_as_one_whatever_its_length)
{
    EXPECT_EQ(text::truncate_chars("小栗子abcd", 5), "小栗子ab");
    EXPECT_EQ(text::truncate_chars("小栗子abcd", 0), "");
    EXPECT_EQ(text::truncate_chars("小栗子abcd", 50), "小栗子abcd");
}

}
}
