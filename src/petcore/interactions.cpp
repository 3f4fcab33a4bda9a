/*
 * Applies one user interaction to the record and returns the resulting view. It stamps the time,
 * lifts energy, runs the daily check-in and applies the effects of the kind. Poke reads a minute
 * of recent pokes kept in PetCore, outside the record. It then levels up, saves, checks milestones
 * and achievements, and fills the view's one-shot fields.
 */
#include "petcore/interactions.h"

#include "petcore/achievements.h"
#include "petcore/counters.h"
#include "petcore/daily_quest.h"
#include "petcore/levels.h"
#include "petcore/milestones.h"
#include "support/clock.h"

#include <algorithm>
#include <optional>

namespace qm::petcore {

namespace {

// Pokes beyond this many in the last minute annoy the pet.
constexpr std::size_t poke_spam_after = 8;

// Returns the new streak when this is the first interaction of the day.
std::optional<std::uint32_t> check_in(PetCore& core)
{
    Persisted& pet = core.pet;
    std::uint32_t today = clock::day_number();
    // Day 0, meaning no clock, and a second touch on the same day both leave the streak alone.
    if (today == 0 || today == pet.last_seen_day)
        return std::nullopt;
    std::uint32_t previous = pet.last_seen_day;
    pet.last_seen_day = today;
    // A missed day keeps the streak; so does a clock set back.
    bool kept = previous != 0 && (today > previous ? today - previous : 0) < 3;
    std::uint32_t streak = kept ? saturating_add(pet.streak_days, 1u) : 1;
    pet.streak_days = streak;
    add_exp(pet, 10);
    save_pet_state(core);
    // Bond grows by the streak capped at 7, so streak 10 adds 7.
    add_to(pet.bond, static_cast<float>(std::min(streak, 7u)));
    add_to(pet.acorns, 5u);
    save_pet_state(core);
    return streak;
}

// Counts the pokes of the last 59 seconds before this one and remembers this one.
std::size_t earlier_pokes_this_minute(PetCore& core, std::uint64_t now)
{
    auto& pokes = core.recent_pokes;
    // Pokes 60 or more seconds old are dropped before counting, so the count covers only the last
    // minute.
    std::erase_if(pokes, [&](std::uint64_t at) { return clock::seconds_between(at, now) >= 60; });
    std::size_t earlier = pokes.size();
    pokes.push_back(now);
    return earlier;
}

}

PetView record_interaction(PetCore& core, std::string_view kind)
{
    Persisted& pet = core.pet;
    std::uint64_t now = clock::now_or_zero();
    pet.last_interaction = now;
    pet.energy = std::min(finite_add(pet.energy, 0.2f), 1.0f);

    std::optional<std::uint32_t> checkin = check_in(core);

    bool annoyed = false;
    bool quest_completed = false;
    if (kind == "pat") {
        pet.mood = std::min(finite_add(pet.mood, 0.05f), 1.0f);
        // Pat, poke and chat raise exp directly, outside the daily passive cap, and
        // apply_level_ups below turns it into levels.
        add_to(pet.exp, 2u);
        add_to(pet.bond, 1.0f);
        add_to(pet.acorns, 1u);
        quest_completed = complete_daily_quest(core, "pat");
    } else if (kind == "poke") {
        // Eight earlier pokes reach poke_spam_after, so the ninth poke within a minute and every
        // later one annoy the pet.
        if (earlier_pokes_this_minute(core, now) < poke_spam_after) {
            pet.mood = std::min(finite_add(pet.mood, 0.02f), 1.0f);
            add_to(pet.exp, 1u);
            add_to(pet.bond, 0.5f);
        } else {
            pet.mood = std::max(pet.mood - 0.05f, 0.1f);
            annoyed = true;
        }
    } else if (kind == "chat") {
        add_to(pet.exp, 5u);
        add_to(pet.bond, 3.0f);
        add_to(pet.acorns, 2u);
        quest_completed = complete_daily_quest(core, "chat");
    }

    apply_level_ups(pet);
    pet.updated = now;
    save_pet_state(core);

    check_growth_milestones(core);
    std::vector<std::string> unlocked = check_achievements(core);

    PetView view = build_pet_view(pet);
    view.new_achievements = std::move(unlocked);
    if (annoyed)
        view.reaction = "annoyed";
    view.checkin = checkin;
    view.daily_quest_completed = quest_completed;
    return view;
}

}
