#pragma once

// The page commands over skins, the model and the clips: they find the data folder (the one the
// pet record lives in) and the resource folder, then call the bodies in skins.h.

#include "platform/app_handle.h"
#include "support/json.h"
#include "support/result.h"

#include <string>

namespace qm::bridge::skin_commands {

Result<std::string> load_skin(const AppHandle&);
Result<std::string> load_model(const AppHandle&);
Result<std::string> save_skin_draft(const AppHandle&, std::string skin_id, json::Ordered draft);
Result<std::string> list_anims(const AppHandle&);
Result<std::string> load_anim(const AppHandle&, std::string name);

}
