/*
 * Turns agent reports into pet growth and token bookkeeping. Experience and bond go through
 * gain_exp, which resets the daily passive counter on a new day. Finished tasks also count the
 * task, try the "agent" quest and record a work milestone. Token credits go through count_tokens,
 * which rolls the day's counters over and sets the once-a-day warning. Both credit paths then save
 * and may award token_battle.
 */
#include "petcore/agent_work.h"

#include "petcore/achievements.h"
#include "petcore/counters.h"
#include "petcore/daily_quest.h"
#include "petcore/levels.h"
#include "petcore/life_tick.h"
#include "petcore/milestones.h"
#include "support/clock.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>

namespace qm::petcore {

namespace {

bool is_slug_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
        || c == '_';
}

// Keeps only ASCII letters, digits, '-' and '_', up to task_slug_limit kept characters, and
// dropped characters do not count. A title written only in non-ASCII text yields an empty slug.
std::string slug_of(std::string_view source)
{
    std::string slug;
    for (char c : source) {
        if (slug.size() == task_slug_limit)
            break;
        if (is_slug_char(c))
            slug += c;
    }
    return slug;
}

void record_work_milestone(PetCore& core, std::string_view agent_name,
    std::optional<std::string_view> task_id, std::optional<std::string_view> title)
{
    std::string agent = text::truncate_chars(text::trim(agent_name), agent_name_limit);
    std::string task_title = text::truncate_chars(
        title ? text::trim(*title) : std::string_view("一个任务"), task_title_limit);
    std::string slug = slug_of(task_id ? *task_id : std::string_view(task_title));
    // The fallback is the day number and the task count: day 20000 with 12 tasks seen gives
    // "20000_12". The count was already raised for this task before the call.
    if (slug.empty())
        slug
            = std::to_string(clock::day_number()) + "_" + std::to_string(core.pet.agent_tasks_seen);
    record_milestone(core, "work_" + agent + "_" + slug,
        "🤝 我和 " + agent + " 陪你完成了「" + task_title + "」。");
}

}

void gain_exp(PetCore& core, std::uint32_t exp, float bond)
{
    Persisted& pet = core.pet;
    std::uint32_t today = clock::day_number();
    // The passive counter resets before the cap check, so yesterday's gains do not block today's.
    if (pet.daily_passive_day != today) {
        pet.daily_passive_day = today;
        pet.daily_passive_exp = 0;
    }
    ensure_daily_quest(core);
    if (pet.daily_passive_exp < daily_passive_cap) {
        // The gain is clipped to the room left under the cap: with 75 of 80 used and exp 10,
        // gained is 5 and acorns are (5 + 1) / 2 = 3.
        std::uint32_t gained = std::min(daily_passive_cap - pet.daily_passive_exp, exp);
        pet.daily_passive_exp += gained;
        add_to(pet.acorns, (gained + 1) / 2);
        add_exp(pet, gained);
        save_pet_state(core);
    }
    // Bond has no daily cap and is added even when the day's experience is spent.
    if (bond > 0) {
        add_to(pet.bond, bond);
        save_pet_state(core);
    }
}

PetView record_agent_task(PetCore& core, std::string_view agent, bool finished,
    std::optional<std::string_view> task_id, std::optional<std::string_view> title)
{
    Persisted& pet = core.pet;
    AgentStat* stat = nullptr;
    if (!agent.empty()) {
        pet.last_agent = std::string(agent);
        stat = &pet.agent_stats[std::string(agent)];
    }

    bool quest_completed = false;
    if (!finished) {
        gain_exp(core, 2, 0.3f);
    } else {
        if (stat)
            add_to(stat->tasks, 1u);
        add_to(pet.agent_tasks_seen, 1u);
        gain_exp(core, 10, 2.0f);
        quest_completed = complete_daily_quest(core, "agent");
        record_work_milestone(core, agent, task_id, title);
    }

    check_growth_milestones(core);
    std::vector<std::string> unlocked = check_achievements(core);
    PetView view = build_pet_view(pet);
    view.new_achievements = std::move(unlocked);
    view.daily_quest_completed = quest_completed;
    return view;
}

namespace {

// The counters of one credit, without saving. Returns whether it crossed today's warning.
bool count_tokens(Persisted& pet, std::string_view agent, std::uint64_t tokens,
    std::uint64_t warn_threshold, bool estimated)
{
    std::uint32_t today = clock::day_number();
    // On a new day the counters restart at this credit and the warned day clears, so the warning
    // can fire again.
    if (pet.tokens_day == today) {
        add_to(pet.tokens_today, tokens);
    } else {
        pet.tokens_day = today;
        pet.estimated_tokens_today = 0;
        pet.token_warned_day = 0;
        pet.tokens_today = tokens;
    }
    add_to(pet.tokens_total, tokens);
    if (estimated) {
        add_to(pet.estimated_tokens_today, tokens);
        add_to(pet.estimated_tokens_total, tokens);
    }
    if (!agent.empty()) {
        pet.last_agent = std::string(agent);
        AgentStat& stat = pet.agent_stats[std::string(agent)];
        add_to(stat.tokens, tokens);
        if (estimated)
            add_to(stat.estimated_tokens, tokens);
    }
    // Warns at most once a day. With threshold 100000, a count going from 90000 to 110000 sets
    // token_warned_day and returns true, and later credits that day return false.
    bool warned = warn_threshold != 0 && pet.tokens_today >= warn_threshold
        && pet.token_warned_day != today;
    if (warned)
        pet.token_warned_day = today;
    return warned;
}

void award_token_battle(PetCore& core)
{
    if (core.pet.tokens_today > token_battle_tokens)
        award_milestone(
            core, "token_battle", "⚡ 有天 agent 火力全开，我们一起扛过了一场 token 大战。");
}

}

TokenCredit add_agent_tokens(PetCore& core, std::string_view agent, std::uint64_t tokens,
    std::uint64_t warn_threshold, bool estimated)
{
    bool warned = count_tokens(core.pet, agent, tokens, warn_threshold, estimated);
    save_pet_state(core);
    award_token_battle(core);
    return { build_pet_view(core.pet), warned };
}

std::optional<TokenCredit> credit_scanned_tokens(PetCore& core, std::uint64_t pass,
    const std::vector<AgentTokenCount>& found, std::uint64_t warn_threshold)
{
    // A pass already credited changes nothing, so a repeated scan result is not counted twice.
    if (core.pet.usage_scan_pass == pass)
        return std::nullopt;
    bool warned = false;
    for (auto& [agent, tokens] : found)
        warned |= count_tokens(core.pet, agent, tokens, warn_threshold, false);
    core.pet.usage_scan_pass = pass;
    save_pet_state(core);
    award_token_battle(core);
    return TokenCredit { build_pet_view(core.pet), warned };
}

std::string format_tokens(std::uint64_t tokens)
{
    if (tokens < 1000)
        return std::to_string(tokens);
    char buffer[64];
    // Uses one decimal place: 1500 gives "1.5k" and 2500000 gives "2.5M", while 999999 rounds to
    // "1000.0k".
    if (tokens < 1000000)
        std::snprintf(buffer, sizeof buffer, "%.1fk", static_cast<double>(tokens) / 1000.0);
    else
        std::snprintf(buffer, sizeof buffer, "%.1fM", static_cast<double>(tokens) / 1000000.0);
    return buffer;
}

std::string daily_token_warning(std::uint64_t tokens_today)
{
    return "今天已经用掉 " + format_tokens(tokens_today) + " token 咯，注意悠着点儿～";
}

}
