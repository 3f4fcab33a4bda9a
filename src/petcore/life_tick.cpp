#include "petcore/life_tick.h"

#include "petcore/achievements.h"
#include "petcore/activity.h"
#include "petcore/counters.h"
#include "petcore/daily_quest.h"
#include "petcore/levels.h"
#include "petcore/milestones.h"
#include "support/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qm::petcore {

namespace {

constexpr std::uint64_t companion_secs_per_tick = 30;
constexpr float bond_per_award_step = 0.4f;

// Turns companion time into award steps. A normal tick makes at most one step; a record whose
// counters lie far apart (edited by hand) gets all its steps' effect at once, with the same
// daily cap, instead of looping under the lock.
void award_companion_time(PetCore& core)
{
    Persisted& pet = core.pet;
    std::uint64_t steps = clock::seconds_between(pet.companion_award_secs, pet.companion_secs)
        / companion_award_step_secs;
    if (steps == 0)
        return;
    pet.companion_award_secs += steps * companion_award_step_secs;

    std::uint32_t today = clock::day_number();
    if (pet.daily_passive_day != today) {
        pet.daily_passive_day = today;
        pet.daily_passive_exp = 0;
    }
    ensure_daily_quest(core);

    // Each step gives up to 2 experience and 1 acorn until the day's passive cap is reached.
    if (pet.daily_passive_exp < daily_passive_cap) {
        std::uint64_t room = daily_passive_cap - pet.daily_passive_exp;
        auto gained = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(room, 2 * std::min<std::uint64_t>(steps, room)));
        auto paid_steps
            = static_cast<std::uint32_t>(std::min<std::uint64_t>(steps, (room + 1) / 2));
        pet.daily_passive_exp += gained;
        add_to(pet.acorns, paid_steps);
        add_exp(pet, gained);
    }

    // Step by step where that is cheap, so the float sums match a tick-by-tick history.
    if (steps <= 1000) {
        for (std::uint64_t i = 0; i < steps; ++i)
            add_to(pet.bond, bond_per_award_step);
    } else {
        add_to(pet.bond,
            static_cast<float>(
                static_cast<double>(bond_per_award_step) * static_cast<double>(steps)));
    }
    save_pet_state(core);
}

bool is_night_owl_hour(std::uint64_t now)
{
    int hour = local_hour(now);
    return hour >= 23 || hour < 3;
}

}

PetView apply_pet_tick(PetCore& core)
{
    Persisted& pet = core.pet;
    auto now = clock::now_unix();

    pet.mood = std::max(pet.mood - 0.004f, 0.1f);
    if (is_active(pet, now))
        pet.energy = std::max(pet.energy - 0.002f, 0.1f);
    else
        pet.energy = std::min(finite_add(pet.energy, 0.01f), 1.0f);

    // Counted whether or not the user is there.
    add_to(pet.companion_secs, companion_secs_per_tick);
    award_companion_time(core);

    pet.updated = now.value_or(0);
    save_pet_state(core);

    bool recently_touched = !now || clock::seconds_between(pet.last_interaction, *now) < 900;
    if (is_night_owl_hour(now.value_or(0)) && recently_touched)
        award_milestone(core, "night_owl", "🌙 有天深夜你还在忙，我一直陪着你。");

    check_growth_milestones(core);
    std::vector<std::string> unlocked = check_achievements(core);
    PetView view = build_pet_view(pet);
    view.new_achievements = std::move(unlocked);
    return view;
}

void run_pet_tick_once(const AppHandle& app)
{
    // Nobody is told the tick is kept: its saves go to the disk without anyone waiting.
    auto view
        = app.state<AppState>().with_locked([](PetCore& core) { return apply_pet_tick(core); });
    emit_pet_state(app, view);
}

void run_pet_tick(AppHandle app)
{
    for (;;) {
        // sleep_until resumes after an interruption for the time that is left.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        run_pet_tick_once(app);
    }
}

}
