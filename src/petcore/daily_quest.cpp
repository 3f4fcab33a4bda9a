/*
 * Keeps one quest a day in the record. The day number picks its kind, ensure_daily_quest rolls it
 * when the day changes, complete_daily_quest pays it out once, and the view formats the title,
 * description and reward from the stored kind.
 */
#include "petcore/daily_quest.h"

#include "petcore/counters.h"
#include "petcore/levels.h"
#include "petcore/milestones.h"
#include "support/clock.h"

namespace qm::petcore {

std::string_view daily_quest_kind_for(std::uint32_t day)
{
    switch (day % 3) {
    case 1:
        return "pat";
    case 2:
        return "agent";
    default:
        return "chat";
    }
}

std::string_view daily_quest_title(std::string_view kind)
{
    if (kind == "pat")
        return "摸摸我一下";
    if (kind == "agent")
        return "一起完成一个小目标";
    return "跟我说句话";
}

std::string_view daily_quest_description(std::string_view kind)
{
    if (kind == "pat")
        return "轻轻摸摸Bibo，今天就算好好见过面啦。";
    if (kind == "agent")
        return "让Bibo陪你的 Agent 完成一次任务。";
    return "右键Bibo，随便聊一句就好。";
}

void ensure_daily_quest(PetCore& core)
{
    Persisted& pet = core.pet;
    std::uint32_t today = clock::day_number();
    // A matching day with an empty kind still rolls, so a record without a quest kind gets one.
    if (pet.daily_quest_day == today && !pet.daily_quest_kind.empty())
        return;
    pet.daily_quest_day = today;
    pet.daily_quest_kind = daily_quest_kind_for(today);
    pet.daily_quest_progress = 0;
    pet.daily_quest_done = false;
    save_pet_state(core);
}

bool complete_daily_quest(PetCore& core, std::string_view kind)
{
    ensure_daily_quest(core);
    Persisted& pet = core.pet;
    // ensure_daily_quest has already replaced a quest left from an earlier day. A quest that is
    // done or of another kind returns false and pays nothing.
    if (pet.daily_quest_done || pet.daily_quest_kind != kind)
        return false;
    pet.daily_quest_progress = 1;
    pet.daily_quest_done = true;
    add_exp(pet, daily_quest_exp);
    save_pet_state(core);
    add_to(pet.bond, daily_quest_bond);
    add_to(pet.acorns, daily_quest_acorns);
    std::uint32_t today = clock::day_number();
    // The kind carries the day number, so each day's completion is its own entry, and
    // record_milestone pays no acorns for it.
    record_milestone(core, "daily_" + std::to_string(today),
        "☀️ 今天我们完成了「" + std::string(daily_quest_title(pet.daily_quest_kind))
            + "」。");
    save_pet_state(core);
    return true;
}

DailyQuestView build_daily_quest_view(const Persisted& pet)
{
    return DailyQuestView {
        .kind = pet.daily_quest_kind,
        .title = std::string(daily_quest_title(pet.daily_quest_kind)),
        .description = std::string(daily_quest_description(pet.daily_quest_kind)),
        .progress = pet.daily_quest_progress != 0 ? 1u : 0u,
        .target = 1,
        .done = pet.daily_quest_done,
        .reward = "+" + std::to_string(daily_quest_exp) + " 成长 · +"
            + std::to_string(daily_quest_acorns) + " 🌰",
    };
}

}
