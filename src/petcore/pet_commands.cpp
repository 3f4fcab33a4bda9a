/*
 * Runs each pet command against the AppState. Reads copy what they need under the lock and turn it
 * into JSON after releasing it. Changes go through AppState::change, which pairs the rule's result
 * with the latest save ticket. Events and the pet's speech are sent only after change has
 * returned, so the lock is never held while the shell is called. Every answer that follows a
 * change carries that ticket, so the reply is given only once the change is on disk.
 */
#include "petcore/pet_commands.h"

#include "petcore/growth_detail.h"
#include "petcore/interactions.h"
#include "petcore/milestones.h"
#include "petcore/naming.h"
#include "petcore/pet_view.h"
#include "petcore/profile.h"
#include "petcore/shop.h"
#include "platform/events.h"
#include "support/json.h"

#include <utility>

namespace qm::petcore::commands {

namespace {

// The AppState held by the app handle; commands that send events take the handle and reach the
// state through this.
AppState& pet_state(const AppHandle& app) { return app.state<AppState>(); }

// Reads under the lock; nothing to wait for.
template<typename Read> auto read(AppState& state, Read reader)
{
    // The reader runs under the lock and its result is returned by value, so each lambda below
    // hands back a copy taken while locked, and serializing happens after release.
    return state.with_locked([&](const PetCore& core) { return reader(core); });
}

AnswerAfterSave after(const SaveTicket& saved, std::string json)
{
    // Binds the answer text to the save ticket; the answer is given once that save is written.
    return { std::move(json), saved };
}

}

Result<std::string> get_state(AppState& state)
{
    return pet_view_to_json(
        read(state, [](const PetCore& core) { return build_pet_view(core.pet); }));
}

Result<AnswerAfterSave> set_pet_name(const AppHandle& app, std::string_view name)
{
    auto named
        = pet_state(app).change([&](PetCore& core) { return petcore::set_pet_name(core, name); });
    // Sent after change has returned and the lock is released; the same view becomes both the
    // event and the answer.
    emit_pet_state(app, named.result);
    return after(named.saved, pet_view_to_json(named.result));
}

Result<AnswerAfterSave> record_interaction(AppState& state, std::string_view kind)
{
    auto touched
        = state.change([&](PetCore& core) { return petcore::record_interaction(core, kind); });
    return after(touched.saved, pet_view_to_json(touched.result));
}

Result<std::string> get_growth_detail(AppState& state)
{
    return growth_detail_to_json(
        read(state, [](const PetCore& core) { return build_growth_detail(core.pet); }));
}

Result<AnswerAfterSave> feed_pet(const AppHandle& app, std::uint32_t cost, float mood_up,
    float energy_up, float bond_up, std::string_view label)
{
    auto fed = pet_state(app).change(
        [&](PetCore& core) { return petcore::feed_pet(core, cost, mood_up, energy_up, bond_up); });
    // A failing rule, such as a short wallet, returns its error here before any event is sent, and
    // its save ticket is dropped with it.
    PetView view = TRY(std::move(fed.result));
    emit_pet_state(app, view);
    // The thank-you line follows the pet-state event and precedes the hug act, in the order the
    // command declares.
    platform::say_line(app.shell_ref(), feeding_thanks(label), "happy");
    platform::emit_pet_command(app.shell_ref(), platform::pbp::act("hug_leaf"));
    return after(fed.saved, pet_view_to_json(view));
}

Result<AnswerAfterSave> buy_outfit(const AppHandle& app, std::string_view id, std::uint32_t cost)
{
    auto bought
        = pet_state(app).change([&](PetCore& core) { return petcore::buy_outfit(core, id, cost); });
    PetView view = TRY(std::move(bought.result));
    emit_pet_state(app, view);
    return after(bought.saved, pet_view_to_json(view));
}

Result<AnswerAfterSave> equip_outfit(const AppHandle& app, std::string_view id)
{
    auto worn
        = pet_state(app).change([&](PetCore& core) { return petcore::equip_outfit(core, id); });
    emit_pet_state(app, worn.result);
    return after(worn.saved, pet_view_to_json(worn.result));
}

Result<std::string> get_owned_outfits(AppState& state)
{
    // The ids are copied under the lock in purchase order and written as a JSON array afterwards.
    auto outfits = read(state, [](const PetCore& core) { return core.pet.owned_outfits; });
    return json::write_compact(json::Ordered(outfits));
}

Result<std::string> get_milestones(AppState& state)
{
    return milestones_to_json(read(state, [](const PetCore& core) { return core.pet.milestones; }));
}

Result<std::string> get_identity_profile(AppState& state)
{
    return pet_profile_to_json(
        read(state, [](const PetCore& core) { return build_pet_profile(core.pet); }));
}

Result<AnswerAfterSave> update_owner_profile(AppState& state, std::string_view owner_name,
    std::string_view owner_call, std::string_view owner_birthday)
{
    auto updated = state.change([&](PetCore& core) {
        return petcore::update_owner_profile(core, owner_name, owner_call, owner_birthday);
    });
    // A rejected birthday returns its error here, so no profile is built and the ticket is
    // dropped.
    auto profile = TRY(std::move(updated.result));
    return after(updated.saved, pet_profile_to_json(profile));
}

}
