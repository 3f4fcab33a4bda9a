/*
 * Reads and writes the skin, model and clip files under the data and resource folders, and turns
 * what it reads into compact JSON answers. skin_dir, stays_inside and the name filter in load_anim
 * decide which names may reach the disk. find_anim_dir and find_clip decide where clips are looked
 * up. read_whole and base64 carry file bytes into the answers, and skin.json passes through
 * read_selected, parse_skin_config and save_skin_config.
 */
#include "bridge/skins.h"

#include "support/files.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace qm::bridge::skins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_skin = "dog";

// The system's words for a failed file operation: "No such file or directory (os error 2)".
std::string os_reason(int error_number)
{
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number)
        + ")";
}

// A read cut short by a signal is retried. errno is saved before close, so the reported reason is
// the read's and not close's.
Result<std::string> read_whole(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(os_reason(errno));
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            ::close(fd);
            return Error(os_reason(error_number));
        }
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents;
}

bool path_exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// A file name's stem and extension as the clip and skin look-ups see them: the extension is what
// follows the last ".", and a name that starts with its only "." (".riv") has none.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};

// Examples: "a.b.mp4" gives a.b and mp4, and "walk." gives walk with an empty extension. ".."
// keeps the whole name with none, even though its last dot is not at position 0.
NameParts split_name(const std::string& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return { name, std::nullopt };
    return { name.substr(0, dot), name.substr(dot + 1) };
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // ranges::equal also requires equal lengths. Only A to Z are folded; every other byte must
    // match exactly.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

bool has_extension(const std::string& name, std::string_view extension)
{
    auto parts = split_name(name);
    return parts.extension && equals_ignoring_ascii_case(*parts.extension, extension);
}

// The entry names of a folder in the order the system lists them; unreadable entries are left out.
Result<std::vector<std::string>> list_names(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return Error(os_reason(error.value()));
    std::vector<std::string> names;
    // An error while advancing ends the listing, and the names gathered so far are kept.
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// The clip file of `name` in a folder: name.mp4 itself, else an entry whose stem is the name and
// whose extension is "mp4" in any letter case ("walk.MP4" on a case-sensitive file system).
std::optional<fs::path> find_clip(const fs::path& folder, std::string_view name)
{
    auto exact = folder / (std::string(name) + ".mp4");
    // The exact test is skipped for an empty name, which would test a file called ".mp4". The scan
    // cannot match that file either, because split_name gives it the stem ".mp4" and no extension.
    if (!name.empty() && path_exists(exact))
        return exact;
    auto names = list_names(folder);
    if (names.is_error())
        return std::nullopt;
    for (const auto& entry : names.value()) {
        auto parts = split_name(entry);
        if (parts.stem == name && parts.extension
            && equals_ignoring_ascii_case(*parts.extension, "mp4"))
            return folder / entry;
    }
    return std::nullopt;
}

// The id skin.json selects, or nothing when the file is missing or unreadable.
std::optional<std::string> read_selected(const fs::path& data)
{
    auto text = files::read_if_exists(data / "skin.json");
    // An error and an absent file both mean no selection, so load_skin falls back to dog.
    if (text.is_error() || !text.value())
        return std::nullopt;
    return parse_skin_config(*text.value());
}

// Given to files::write_keeping_unreadable as its test of an existing skin.json's text.
bool is_skin_config(std::string_view text) { return parse_skin_config(text).has_value(); }

std::string answer(const json::Sorted& value) { return json::write_compact(value); }

bool is_rewritten_id(std::string_view id)
{
    // load_skin replaces these ids with dog and saves the replacement.
    return id.empty() || id == "default" || id == "penguin";
}

bool is_builtin_id(std::string_view id)
{
    return id == "dog" || id == "jelly" || id == "dev-penguin";
}

// A manifest's file name is read inside the skin folder only.
bool stays_inside(const fs::path& name)
{
    if (name.empty() || name.is_absolute())
        return false;
    // Any ".." component is refused, so "sub/../pet.riv" fails while "./pet.riv" passes.
    return std::ranges::none_of(name, [](const fs::path& part) { return part == ".."; });
}

Result<std::string> load_folder_skin(const fs::path& folder, const std::string& id)
{
    auto manifest_path = folder / "manifest.json";
    if (path_exists(manifest_path)) {
        auto text = read_whole(manifest_path);
        if (text.is_error())
            return Error("读取皮肤 manifest 失败：" + text.error().message());
        // A conversion that changes the text shows it held invalid UTF-8. Such text is refused
        // before parsing.
        if (text::to_valid_utf8(text.value()) != text.value())
            return Error("读取皮肤 manifest 失败：stream did not contain valid UTF-8");
        auto document = json::parse(text.value());
        if (document.is_error())
            return Error("manifest 不是合法 JSON：" + document.error().message());
        json::Sorted manifest = document.value().root();

        // rive.file is used only when the manifest is an object whose rive member is an object
        // holding a string; otherwise pet.riv is read.
        std::string name = "pet.riv";
        if (manifest.is_object()) {
            auto rive = manifest.find("rive");
            if (rive != manifest.end() && rive->is_object()) {
                auto file = rive->find("file");
                if (file != rive->end() && file->is_string())
                    name = file->get<std::string>();
            }
        }
        fs::path relative(name);
        if (!stays_inside(relative))
            return Error("读取 " + name + " 失败：the file lies outside the skin folder");
        auto riv = read_whole(folder / relative);
        if (riv.is_error())
            return Error("读取 " + name + " 失败：" + riv.error().message());
        json::Sorted result;
        result["manifest"] = std::move(manifest);
        result["riv_base64"] = base64(riv.value());
        result["skin_id"] = id;
        return answer(result);
    }

    // Without a manifest, the first entry in listing order whose extension is riv in any case
    // ("PET.RIV" too) is sent, with a null manifest. A failed read of that entry ends the call
    // rather than trying the next one.
    auto names = TRY(list_names(folder));
    for (const auto& entry : names) {
        if (!has_extension(entry, "riv"))
            continue;
        auto riv = read_whole(folder / entry);
        if (riv.is_error())
            return Error("读取 riv 失败：" + riv.error().message());
        json::Sorted result;
        result["manifest"] = nullptr;
        result["riv_base64"] = base64(riv.value());
        result["skin_id"] = id;
        return answer(result);
    }
    return Error("文件夹里没有 .riv 文件");
}

}

std::optional<std::string> parse_skin_config(std::string_view text)
{
    // Examples: {"selected":"cat"} and ["cat"] give cat. {"selected":3}, ["a","b"], a bare string
    // and non-JSON text give nothing.
    auto document = json::parse(text);
    if (document.is_error())
        return std::nullopt;
    const auto& root = document.value().root();
    if (root.is_object()) {
        auto found = root.find("selected");
        if (found == root.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }
    if (root.is_array() && root.size() == 1 && root[0].is_string())
        return root[0].get<std::string>();
    return std::nullopt;
}

Result<void> save_skin_config(const fs::path& data_folder, std::string_view id)
{
    return files::write_keeping_unreadable(
        data_folder / "skin.json", write_skin_config(id), is_skin_config);
}

std::optional<std::string> selected_skin(const fs::path& data_folder)
{
    return read_selected(data_folder);
}

std::string base64(std::string_view bytes)
{
    // libsodium's encoded length counts a closing NUL, which trimming at strlen drops. 3 bytes
    // reserve 5 chars and keep 4, and empty input gives an empty string.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<fs::path> skin_dir(const SkinPlaces& places, std::string_view id)
{
    // "/" or ".." anywhere refuses the id, so "a..b" is refused too. These checks run before the
    // data folder is touched.
    if (id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos)
        return std::nullopt;
    // "" and "." would name the skins folder itself; a NUL would cut the path short.
    if (id.empty() || id == "." || id.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (places.data.is_error())
        return std::nullopt;
    auto skins = places.data.value() / "skins";
    std::error_code ignored;
    fs::create_directories(skins, ignored);
    auto folder = skins / std::string(id);
    std::error_code error;
    // A plain file of that name, or an error while checking, names no skin. This also covers the
    // case where creating the skins folder failed.
    if (!fs::is_directory(folder, error))
        return std::nullopt;
    return folder;
}

std::string write_skin_config(std::string_view id)
{
    json::Ordered config;
    config["selected"] = std::string(id);
    return json::write_pretty(config);
}

std::vector<fs::path> find_anim_dir(const SkinPlaces& places)
{
    std::vector<fs::path> folders;
    // The user folder is taken whenever it exists, even without an idle clip. It always comes
    // first, so its clips win in load_anim.
    if (!places.data.is_error()) {
        auto user = places.data.value() / "anim";
        if (path_exists(user))
            folders.push_back(user);
    }
    if (!places.resources.is_error()) {
        const auto& resources = places.resources.value();
        // Only the first candidate holding an idle clip is taken. With no user folder and idle.mp4
        // only in {resources}/anim, the list is just that one folder.
        for (const auto& candidate :
            { resources / "resources" / "anim", resources / "anim", resources }) {
            if (find_clip(candidate, "idle")) {
                folders.push_back(candidate);
                break;
            }
        }
    }
    return folders;
}

Result<std::string> load_skin(const SkinPlaces& places)
{
    if (places.data.is_error())
        return places.data.error();
    const auto& data = places.data.value();
    // With skin.json missing, the id is dog, which is not rewritten, so nothing is written. With
    // {"selected":"penguin"}, the file is rewritten to select dog and {"builtin":"dog"} is
    // answered.
    std::string id = read_selected(data).value_or(std::string(default_skin));

    if (is_rewritten_id(id)) {
        // The answer stands even when the rewrite cannot be saved.
        (void)save_skin_config(data, default_skin);
        id = default_skin;
    }
    if (is_builtin_id(id)) {
        json::Sorted result;
        result["builtin"] = id;
        return answer(result);
    }
    auto folder = skin_dir(places, id);
    if (!folder)
        return Error("皮肤文件夹不存在");
    return load_folder_skin(*folder, id);
}

Result<std::string> load_model(const SkinPlaces& places)
{
    // With no data folder or no model file, the answer is the JSON text null rather than an error.
    // Only a failed read is an error.
    if (places.data.is_error())
        return std::string("null");
    auto path = places.data.value() / "models" / "bibo.glb";
    if (!path_exists(path))
        return std::string("null");
    auto bytes = read_whole(path);
    if (bytes.is_error())
        return Error("读取模型失败：" + bytes.error().message());
    json::Sorted result;
    result["glb_base64"] = base64(bytes.value());
    return answer(result);
}

Result<std::string> save_skin_draft(
    const SkinPlaces& places, std::string_view skin_id, const json::Ordered& draft)
{
    auto folder = skin_dir(places, skin_id);
    if (!folder)
        return Error("皮肤文件夹不存在");
    auto path = *folder / "draft-manifest.json";
    json::Sorted sorted = draft;
    TRY(files::write_atomically(path, json::write_pretty(sorted)));
    // The answer is the written path as a JSON string, with any invalid UTF-8 in it converted
    // first.
    return answer(json::Sorted(text::to_valid_utf8(path.string())));
}

Result<std::string> list_anims(const SkinPlaces& places)
{
    std::vector<std::string> clips;
    for (const auto& folder : find_anim_dir(places)) {
        auto names = list_names(folder);
        if (names.is_error())
            continue;
        for (const auto& entry : names.value()) {
            if (entry == "." || entry == ".." || !has_extension(entry, "mp4"))
                continue;
            auto stem = split_name(entry).stem;
            // Stems that are not valid UTF-8 are left out.
            if (text::to_valid_utf8(stem) != stem)
                continue;
            if (std::ranges::find(clips, stem) == clips.end())
                clips.push_back(std::move(stem));
        }
    }
    // A stem found in several folders appears once, and the list is sorted by byte order, so
    // "Walk" sorts before "idle". A user walk.mp4 plus shipped idle.mp4 and sit.mp4 gives
    // ["idle","sit","walk"].
    std::ranges::sort(clips);
    return answer(json::Sorted(clips));
}

Result<std::string> load_anim(const SkinPlaces& places, std::string_view name)
{
    // Only ASCII letters, digits, "-" and "_" pass, so a name can hold no separator or dot.
    bool valid = std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
    });
    if (!valid)
        return Error("非法片段名");
    // Folders are tried in find_anim_dir's order, so a user clip hides a shipped clip of the same
    // name. A failed read of the found clip ends the call rather than trying later folders.
    for (const auto& folder : find_anim_dir(places)) {
        auto clip = find_clip(folder, name);
        if (!clip)
            continue;
        auto bytes = TRY(read_whole(*clip));
        return answer(json::Sorted(base64(bytes)));
    }
    return Error("找不到片段 " + std::string(name));
}

}
