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

#include <mutex>
#include <utility>

namespace qm::petcore::commands {

namespace {

// Runs `rule` on the pet core under the lock and hands its result back after unlocking.
template<typename Rule> auto locked(AppState& state, Rule rule)
{
    std::lock_guard lock(state.mutex);
    return rule(state.core);
}

AppState& pet_state(const AppHandle& app) { return app.state<AppState>(); }

}

Result<std::string> get_state(AppState& state)
{
    return pet_view_to_json(locked(state, [](PetCore& core) { return build_pet_view(core.pet); }));
}

Result<std::string> set_pet_name(const AppHandle& app, std::string_view name)
{
    PetView view
        = locked(pet_state(app), [&](PetCore& core) { return petcore::set_pet_name(core, name); });
    emit_pet_state(app, view);
    return pet_view_to_json(view);
}

Result<std::string> record_interaction(AppState& state, std::string_view kind)
{
    return pet_view_to_json(
        locked(state, [&](PetCore& core) { return petcore::record_interaction(core, kind); }));
}

Result<std::string> get_growth_detail(AppState& state)
{
    return growth_detail_to_json(
        locked(state, [](PetCore& core) { return build_growth_detail(core.pet); }));
}

Result<std::string> feed_pet(const AppHandle& app, std::uint32_t cost, float mood_up,
    float energy_up, float bond_up, std::string_view label)
{
    Result<PetView> fed = locked(pet_state(app),
        [&](PetCore& core) { return petcore::feed_pet(core, cost, mood_up, energy_up, bond_up); });
    PetView view = TRY(std::move(fed));
    emit_pet_state(app, view);
    platform::say_line(app.shell_ref(), feeding_thanks(label), "happy");
    platform::emit_pet_command(app.shell_ref(), platform::pbp::act("hug_leaf"));
    return pet_view_to_json(view);
}

Result<std::string> buy_outfit(const AppHandle& app, std::string_view id, std::uint32_t cost)
{
    Result<PetView> bought = locked(
        pet_state(app), [&](PetCore& core) { return petcore::buy_outfit(core, id, cost); });
    PetView view = TRY(std::move(bought));
    emit_pet_state(app, view);
    return pet_view_to_json(view);
}

Result<std::string> equip_outfit(const AppHandle& app, std::string_view id)
{
    PetView view
        = locked(pet_state(app), [&](PetCore& core) { return petcore::equip_outfit(core, id); });
    emit_pet_state(app, view);
    return pet_view_to_json(view);
}

Result<std::string> get_owned_outfits(AppState& state)
{
    auto outfits = locked(state, [](PetCore& core) { return core.pet.owned_outfits; });
    return json::write_compact(json::Ordered(outfits));
}

Result<std::string> get_milestones(AppState& state)
{
    return milestones_to_json(locked(state, [](PetCore& core) { return core.pet.milestones; }));
}

Result<std::string> get_identity_profile(AppState& state)
{
    return pet_profile_to_json(
        locked(state, [](PetCore& core) { return build_pet_profile(core.pet); }));
}

Result<std::string> update_owner_profile(AppState& state, std::string_view owner_name,
    std::string_view owner_call, std::string_view owner_birthday)
{
    Result<PetProfile> updated = locked(state, [&](PetCore& core) {
        return petcore::update_owner_profile(core, owner_name, owner_call, owner_birthday);
    });
    return pet_profile_to_json(TRY(std::move(updated)));
}

}
