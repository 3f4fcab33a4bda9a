/*
 * Checks the pet record against ten fixed conditions and unlocks the ones newly met.
 * check_achievements goes through the table in order. It skips ids already held and ids whose test
 * in holds fails. For each one unlocked, it appends the id to the record, collects the label and
 * awards an "ach_" milestone. It saves once at the end, and only if something was unlocked.
 */
#include "petcore/achievements.h"

#include "petcore/activity.h"
#include "petcore/milestones.h"
#include "support/clock.h"

#include <algorithm>

namespace qm::petcore {

const std::array<Achievement, 10> achievement_table { {
    { "named", "🏷️ 有了名字" },
    { "bond50", "❤️ 亲密度 50" },
    { "bond200", "💕 亲密度 200" },
    { "streak7", "🔥 连续陪伴 7 天" },
    { "streak30", "🔥 连续陪伴 30 天" },
    { "lv10", "🌱 长到 Lv10" },
    { "lv30", "🌟 长到 Lv30" },
    { "agent10", "🤝 陪你干活 10 次" },
    { "agent50", "🤝 陪你干活 50 次" },
    { "days30", "📅 相识满 30 天" },
} };

namespace {

// Maps each table id to its test on the record, and an id outside this chain reads as not held.
// The clock is read on every call, and an unreadable clock makes "days30" false.
bool holds(const Persisted& pet, std::string_view id)
{
    auto now = clock::now_unix();
    if (id == "named")
        return pet.named;
    if (id == "bond50")
        return pet.bond >= 50.0f;
    if (id == "bond200")
        return pet.bond >= 200.0f;
    if (id == "streak7")
        return pet.streak_days >= 7;
    if (id == "streak30")
        return pet.streak_days >= 30;
    if (id == "lv10")
        return pet.level >= 10;
    if (id == "lv30")
        return pet.level >= 30;
    if (id == "agent10")
        return pet.agent_tasks_seen >= 10;
    if (id == "agent50")
        return pet.agent_tasks_seen >= 50;
    if (id == "days30")
        return now && days_since_birth(pet, now) >= 30;
    return false;
}

}

std::vector<std::string> check_achievements(PetCore& core)
{
    std::vector<std::string> unlocked;
    for (auto& achievement : achievement_table) {
        auto& held = core.pet.achievements;
        // Held ids are skipped before testing, so a condition that stays true unlocks only once:
        // bond 60 unlocks "bond50" on the first call and nothing after.
        if (std::find(held.begin(), held.end(), achievement.id) != held.end()
            || !holds(core.pet, achievement.id))
            continue;
        held.emplace_back(achievement.id);
        unlocked.emplace_back(achievement.label);
        award_milestone(core, "ach_" + std::string(achievement.id),
            "🏆 达成成就「" + std::string(achievement.label) + "」。");
    }
    if (!unlocked.empty())
        save_pet_state(core);
    return unlocked;
}

}
