/*
 * Keeps the pet's story, a capped list of milestones unique by kind. award_milestone pays acorns
 * and record_milestone does not. Both go through enter_milestone, which ignores a kind already
 * listed, appends the entry with the current time, trims the list to milestone_cap and saves.
 * check_growth_milestones awards stage, streak, agent-task and days-together entries for each
 * threshold reached.
 */
#include "petcore/milestones.h"

#include "petcore/activity.h"
#include "petcore/counters.h"
#include "support/clock.h"
#include "support/json.h"

#include <algorithm>
#include <array>

namespace qm::petcore {

namespace {

bool holds_kind(const Persisted& pet, std::string_view kind)
{
    return std::any_of(pet.milestones.begin(), pet.milestones.end(),
        [&](const Milestone& milestone) { return milestone.kind == kind; });
}

// Daily-quest and agent-work entries pay nothing, so they go first when the story is full: an
// awarded kind that fell off the list could be awarded again, with its acorns.
bool is_recorded_kind(std::string_view kind)
{
    return kind.starts_with("daily_") || kind.starts_with("work_");
}

void apply_cap(std::vector<Milestone>& milestones)
{
    // Removes the oldest daily_ or work_ entry while one exists, and only then the oldest entry of
    // any kind.
    while (milestones.size() > milestone_cap) {
        auto oldest_recorded = std::find_if(milestones.begin(), milestones.end(),
            [](const Milestone& milestone) { return is_recorded_kind(milestone.kind); });
        milestones.erase(
            oldest_recorded != milestones.end() ? oldest_recorded : milestones.begin());
    }
}

enum class Pays {
    Acorns,
    Nothing,
};

void enter_milestone(PetCore& core, std::string_view kind, std::string_view text, Pays pays)
{
    Persisted& pet = core.pet;
    // A kind still listed returns before any change, so repeated calls pay only once while the
    // entry stays listed.
    if (holds_kind(pet, kind))
        return;
    pet.milestones.push_back({ clock::now_or_zero(), std::string(kind), std::string(text) });
    // The entry is appended before trimming, so when it is the only daily_ or work_ entry in a
    // full list, it is the one removed.
    apply_cap(pet.milestones);
    if (pays == Pays::Acorns)
        add_to(pet.acorns, milestone_acorns);
    save_pet_state(core);
}

struct Stage {
    std::uint32_t level;
    std::string_view label;
    std::string_view milestone_text;
};

constexpr std::array<Stage, 4> stages { {
    { 6, "🌱 熟络", "🌱 我们到了「熟络」阶段，我开始越来越黏你。" },
    { 16, "🌰 黏人", "🌰 到「黏人」阶段咯，你说的话我都记着。" },
    { 31, "🌟 挚友", "🌟 我们成了「挚友」。" },
    { 51, "💞 老友", "💞 我们是「老友」啦，好多年似的默契。" },
} };

std::string bday_text(std::uint32_t days)
{
    if (days == 365)
        return "🎂 我们认识满一年啦！";
    return "🎂 相遇第 " + std::to_string(days) + " 天纪念。";
}

}

void award_milestone(PetCore& core, std::string_view kind, std::string_view text)
{
    enter_milestone(core, kind, text, Pays::Acorns);
}

void record_milestone(PetCore& core, std::string_view kind, std::string_view text)
{
    enter_milestone(core, kind, text, Pays::Nothing);
}

void check_growth_milestones(PetCore& core)
{
    const Persisted& pet = core.pet;
    // Thresholds rise within each loop, so each loop stops at the first one not reached: level 20
    // awards stage_6 and stage_16 and stops at 31.
    for (auto& stage : stages) {
        if (pet.level < stage.level)
            break;
        award_milestone(core, "stage_" + std::to_string(stage.level), stage.milestone_text);
    }
    for (std::uint32_t days : { 7u, 30u, 100u }) {
        if (pet.streak_days < days)
            break;
        award_milestone(core, "streak_" + std::to_string(days),
            "🔥 我们连续在一起满 " + std::to_string(days) + " 天啦。");
    }
    for (std::uint32_t tasks : { 10u, 50u, 100u }) {
        if (pet.agent_tasks_seen < tasks)
            break;
        award_milestone(core, "agent_" + std::to_string(tasks),
            "🤝 我陪你和 agent 一起干完了 " + std::to_string(tasks) + " 个活。");
    }
    // An unreadable clock gives 0 days, so no bday milestone is awarded.
    std::uint32_t together = days_since_birth(pet, clock::now_unix());
    for (std::uint32_t days : { 7u, 30u, 100u, 365u }) {
        if (together < days)
            break;
        award_milestone(core, "bday_" + std::to_string(days), bday_text(days));
    }
}

std::string_view stage_label(std::uint32_t level)
{
    std::string_view label = "🥜 萌新";
    // Later stages overwrite earlier ones, so the label is the highest stage reached, and below
    // level 6 it stays the default.
    for (auto& stage : stages)
        if (level >= stage.level)
            label = stage.label;
    return label;
}

std::string met_milestone_text(std::string_view name)
{
    return "🥜 你给我起了名字「" + std::string(name) + "」，我们成了朋友。";
}

std::string milestones_to_json(const std::vector<Milestone>& milestones)
{
    json::Ordered list = json::Ordered::array();
    for (auto& milestone : milestones)
        list.push_back(json::Ordered {
            { "ts", milestone.ts }, { "kind", milestone.kind }, { "text", milestone.text } });
    return json::write_compact(list);
}

}
