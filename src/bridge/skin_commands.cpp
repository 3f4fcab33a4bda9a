/*
 * Page-command wrappers over the skins bodies. Each call works out the data folder from the
 * registered AppState's pet record, and the resource folder, again on every call. It then passes
 * both to the matching skins function. A folder that cannot be resolved travels inside SkinPlaces
 * as an error, so each body decides how to answer it.
 */
#include "bridge/skin_commands.h"

#include "bridge/skins.h"
#include "petcore/pet_record.h"
#include "platform/resource_folder.h"

#include <mutex>

namespace qm::bridge::skin_commands {

namespace {

// The data folder is where start-up put the pet record.
Result<std::filesystem::path> data_folder(const AppHandle& app)
{
    // Without a state registry or an AppState, the data folder is an error. The record's path is
    // read under the state's lock.
    auto state = app.states ? app.states->try_get<petcore::AppState>() : nullptr;
    if (!state)
        return Error("the program is still starting: the data folder is not known yet");
    return state->with_locked(
        [](const petcore::PetCore& core) { return core.file_path.parent_path(); });
}

skins::SkinPlaces places(const AppHandle& app)
{
    return { data_folder(app), platform::resource_folder() };
}

}

Result<std::string> load_skin(const AppHandle& app) { return skins::load_skin(places(app)); }

Result<std::string> load_model(const AppHandle& app) { return skins::load_model(places(app)); }

Result<std::string> save_skin_draft(const AppHandle& app, std::string skin_id, json::Ordered draft)
{
    return skins::save_skin_draft(places(app), skin_id, draft);
}

Result<std::string> list_anims(const AppHandle& app) { return skins::list_anims(places(app)); }

Result<std::string> load_anim(const AppHandle& app, std::string name)
{
    return skins::load_anim(places(app), name);
}

}
