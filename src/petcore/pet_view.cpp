/*
 * Turns the stored record into the view the page shows and writes that view as JSON.
 * build_pet_view reads the clock once and derives dozing, emotion, age and today's token count
 * from it. view_to then writes the same members in one fixed sequence into either an
 * insertion-ordered document or a sorted value; the two differ only in how a float becomes a
 * number. The ordered form serves both the command answers and the pet-state event.
 */
#include "petcore/pet_view.h"

#include "petcore/activity.h"
#include "petcore/levels.h"
#include "petcore/milestones.h"
#include "platform/events.h"
#include "support/clock.h"

#include <cmath>

namespace qm::petcore {

namespace {

// Sleep wins over mood: dozing or energy below 0.2 gives sleepy even at mood 0.9. Otherwise, mood
// of 0.75 or more is happy, 0.25 or less is sad, and anything between is idle.
std::string_view emotion_of(float mood, float energy, bool dozing)
{
    if (dozing || energy < 0.2f)
        return "sleepy";
    if (mood >= 0.75f)
        return "happy";
    if (mood <= 0.25f)
        return "sad";
    return "idle";
}

// Writes the view's members in order into either JSON flavour; `number` decides how a float
// becomes a JSON value.
template<typename Json, typename Number> Json view_to(const PetView& view, Number number)
{
    const DailyQuestView& quest = view.daily_quest;
    Json quest_object = Json::object();
    quest_object["kind"] = quest.kind;
    quest_object["title"] = quest.title;
    quest_object["description"] = quest.description;
    quest_object["progress"] = quest.progress;
    quest_object["target"] = quest.target;
    quest_object["done"] = quest.done;
    quest_object["reward"] = quest.reward;

    Json object = Json::object();
    object["mood"] = number(view.mood);
    object["energy"] = number(view.energy);
    object["emotion"] = view.emotion;
    object["dozing"] = view.dozing;
    object["level"] = view.level;
    object["exp"] = view.exp;
    object["exp_next"] = view.exp_next;
    object["name"] = view.name;
    object["named"] = view.named;
    object["age_days"] = view.age_days;
    object["bond"] = number(view.bond);
    object["stage"] = view.stage;
    object["streak"] = view.streak;
    object["agent_tasks"] = view.agent_tasks;
    // checkin, last_agent, new_achievements and reaction are written only when set. build_pet_view
    // sets last_agent alone, so the others appear only on views that a rule filled.
    if (view.checkin)
        object["checkin"] = *view.checkin;
    object["tokens_today"] = view.tokens_today;
    object["acorns"] = view.acorns;
    object["equipped"] = view.equipped;
    if (view.last_agent)
        object["last_agent"] = *view.last_agent;
    if (!view.new_achievements.empty())
        object["new_achievements"] = view.new_achievements;
    if (view.reaction)
        object["reaction"] = *view.reaction;
    object["daily_quest"] = std::move(quest_object);
    object["daily_quest_completed"] = view.daily_quest_completed;
    return object;
}

}

PetView build_pet_view(const Persisted& pet)
{
    auto now = clock::now_unix();
    PetView view;
    view.mood = pet.mood;
    view.energy = pet.energy;
    // With no clock reading the pet is never shown dozing; the same reading is passed on to
    // days_since_birth.
    view.dozing = now && !is_active(pet, now);
    view.emotion = emotion_of(pet.mood, pet.energy, view.dozing);
    view.level = pet.level;
    view.exp = pet.exp;
    view.exp_next = exp_to_leave(pet.level);
    view.name = pet.name;
    view.named = pet.named;
    view.age_days = days_since_birth(pet, now);
    view.bond = pet.bond;
    view.stage = stage_label(pet.level);
    view.streak = pet.streak_days;
    view.agent_tasks = pet.agent_tasks_seen;
    // A count kept for an earlier day is not today's, although it stays stored until the next
    // credit resets it.
    view.tokens_today = pet.tokens_day == clock::day_number() ? pet.tokens_today : 0;
    view.acorns = pet.acorns;
    view.equipped = pet.equipped;
    if (!pet.last_agent.empty())
        view.last_agent = pet.last_agent;
    view.daily_quest = build_daily_quest_view(pet);
    return view;
}

json::Ordered pet_view_to_ordered(const PetView& view)
{
    // The ordered form writes floats through json::f32_value and is used for both the answer text
    // and the pet-state event.
    return view_to<json::Ordered>(view, [](float value) { return json::f32_value(value); });
}

std::string pet_view_to_json(const PetView& view)
{
    return json::write_compact(pet_view_to_ordered(view));
}

json::Sorted pet_view_to_value(const PetView& view)
{
    return view_to<json::Sorted>(view, [](float value) {
        // Non-finite floats become null in the sorted form; finite ones are widened to double.
        return std::isfinite(value) ? json::Sorted(static_cast<double>(value))
                                    : json::Sorted(nullptr);
    });
}

void emit_pet_state(const AppHandle& app, const PetView& view)
{
    // The event carries the same ordered value that pet_view_to_json writes, so the event and the
    // answer match.
    platform::emit_event(app.shell_ref(), platform::events::pet_state, pet_view_to_ordered(view));
}

}
