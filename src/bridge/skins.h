#pragma once

// Skins, the pet's 3D model and the animation clips: skin.json, {data}/skins/{id},
// {data}/models/bibo.glb, {data}/anim and the clips shipped in the resource folder. Nothing is
// kept in memory: every call reads the disk afresh, so a file the user puts in place is seen at
// the next call. File contents go to the page as Base64 (standard alphabet, padded, one line).
//
// Threads: any thread; the bridge runs them on the main thread.

#include "support/json.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bridge::skins {

// Where the calls look. Either folder may fail to resolve.
struct SkinPlaces {
    Result<std::filesystem::path> data;
    Result<std::filesystem::path> resources;
};

// {data}/skins/{id} when it is a folder. Ids holding "/" or "..", and ids that would name the
// skins folder itself ("" and "."), name no skin. Creates {data}/skins on the way.
std::optional<std::filesystem::path> skin_dir(const SkinPlaces&, std::string_view id);

// The text of skin.json selecting `id`.
std::string write_skin_config(std::string_view id);
// The id a text of skin.json selects: an object with a text "selected", or an array of one
// text. Nothing when it selects none.
std::optional<std::string> parse_skin_config(std::string_view text);
// Writes skin.json selecting `id`; a skin.json that selects nothing is moved aside first.
Result<void> save_skin_config(const std::filesystem::path& data_folder, std::string_view id);

// The id skin.json selects: an object with a text "selected", or an array of one text. Nothing
// when the file is missing or unreadable.
std::optional<std::string> selected_skin(const std::filesystem::path& data_folder);

// The clip folders in look-up order: {data}/anim when it exists, then the first of
// {resources}/resources/anim, {resources}/anim and {resources} that holds an idle clip.
std::vector<std::filesystem::path> find_anim_dir(const SkinPlaces&);

// Each answers JSON text for the page.
Result<std::string> load_skin(const SkinPlaces&);
Result<std::string> load_model(const SkinPlaces&);
Result<std::string> save_skin_draft(
    const SkinPlaces&, std::string_view skin_id, const json::Ordered& draft);
Result<std::string> list_anims(const SkinPlaces&);
Result<std::string> load_anim(const SkinPlaces&, std::string_view name);

std::string base64(std::string_view bytes);

}
