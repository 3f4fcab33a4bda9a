/*
 * Tests for the skins bridge. They cover base64 encoding, how skin.json is read, rewritten and set
 * aside, folder skins with their manifest and riv file, the optional model, saved drafts,
 * animation clip lookup and where the resource folder is found. Each test gets its own temporary
 * home holding a data folder and a resource folder, and places() hands both to every call. said()
 * turns each Result into a single string, so a case can compare an answer or an error with one
 * expectation.
 */
#include "bridge/skins.h"
#include "common/temp_home.h"
#include "platform/resource_folder.h"
#include "support/files.h"
#include "support/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace skins = qm::bridge::skins;
using testing::StartsWith;

namespace {

// Creates the parent folders first, so a case can place a file at any depth in one call.
void put(const fs::path& path, const std::string& contents)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A missing file comes out as nothing, which the skin.json cases compare against to show that no
// file was created.
std::optional<std::string> contents(const fs::path& path)
{
    auto text = qm::files::read_if_exists(path);
    return text.is_error() ? std::nullopt : text.value();
}

class Skins : public testing::Test {
protected:
    fs::path data() const { return m_home.path() / "data"; }
    fs::path resources() const { return m_home.path() / "res"; }
    // SkinPlaces takes each folder or a qm::Error in its place, as the model and clip tests do to
    // pass a folder that could not be found.
    skins::SkinPlaces places() const { return { data(), resources() }; }

    // The answer's JSON text, or "error: " and the error text.
    template<typename R> static std::string said(R result)
    {
        if (result.is_error())
            return "error: " + result.error().message();
        return result.value();
    }

    // A fresh home for each test, deleted afterwards, so no file outlives the test that wrote it.
    qm::testing::TempHome m_home;
};

}

TEST_F(Skins, base64_uses_the_padded_standard_alphabet_and_an_empty_file_is_empty)
{
    EXPECT_EQ(skins::base64(""), "");
    // Two bytes take three characters and one pad sign. The six bytes of "foobar" fill two whole
    // groups and need no padding.
    EXPECT_EQ(skins::base64("fo"), "Zm8=");
    EXPECT_EQ(skins::base64("foobar"), "Zm9vYmFy");
    // The high bytes pick the two last characters of the standard alphabet, '+' and '/'.
    EXPECT_EQ(skins::base64("\xfb\xff"), "+/8=");
    // 200 bytes encode to 268 characters in one unbroken line.
    EXPECT_EQ(skins::base64(std::string(200, 'x')).find('\n'), std::string::npos);
}

TEST_F(Skins, skin_json_is_written_pretty_with_no_newline_at_the_end)
{
    // Two-space indentation, and the closing brace ends the text.
    EXPECT_EQ(skins::write_skin_config("dog"), "{\n  \"selected\": \"dog\"\n}");
    // A quote inside the id is escaped, so the file stays valid JSON.
    EXPECT_EQ(skins::write_skin_config("a\"b"), "{\n  \"selected\": \"a\\\"b\"\n}");
}

TEST_F(Skins, the_selected_skin_is_read_from_skin_json_and_rewritten_ids_become_dog)
{
    // What skin.json must hold after an id was rewritten to dog.
    const std::string dog_file = skins::write_skin_config("dog");
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::string answer;
        // What skin.json holds afterwards; nothing: as before.
        std::optional<std::string> file_after {};
    };
    const Case cases[] = {
        { "no skin.json gives the dog and creates no file", std::nullopt, R"({"builtin":"dog"})" },
        { "penguin is rewritten to dog", R"({"selected":"penguin"})", R"({"builtin":"dog"})",
            dog_file },
        { "default is rewritten to dog", R"({"selected":"default"})", R"({"builtin":"dog"})",
            dog_file },
        { "the empty id is rewritten to dog", R"({"selected":""})", R"({"builtin":"dog"})",
            dog_file },
        { "a number is unreadable and left alone", R"({"selected":3})", R"({"builtin":"dog"})" },
        { "a file that is not JSON is left alone", "{selected", R"({"builtin":"dog"})" },
        { "a second selected makes the file unreadable", R"({"selected":"jelly","selected":"x"})",
            R"({"builtin":"dog"})" },
        { "text after the value makes the file unreadable", R"({"selected":"jelly"} x)",
            R"({"builtin":"dog"})" },
        { "other keys are ignored", R"({"other":1,"selected":"jelly"})", R"({"builtin":"jelly"})" },
        { "an array of one string is that id", R"(["dev-penguin"])",
            R"({"builtin":"dev-penguin"})" },
        { "an array of two strings is unreadable", R"(["jelly","dog"])", R"({"builtin":"dog"})" },
        { "an id with a slash names no folder", R"({"selected":"a/b"})",
            "error: 皮肤文件夹不存在" },
        { "an id with two dots names no folder", R"({"selected":"..models"})",
            "error: 皮肤文件夹不存在" },
        { "an id leading out of the skins folder is not looked at", R"({"selected":"../models"})",
            "error: 皮肤文件夹不存在" },
        { "the id . is not the skins folder itself", R"({"selected":"."})",
            "error: 皮肤文件夹不存在" },
        { "an unknown id without a folder", R"({"selected":"moss"})", "error: 皮肤文件夹不存在" },
    };
    // data/models exists, so "../models" would lead to a real folder if the id were followed out
    // of skins; its case still expects the folder error.
    fs::create_directories(data() / "models");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Removed before each case, so a file rewritten by an earlier case cannot decide the next
        // one.
        fs::remove(data() / "skin.json");
        if (test.file)
            put(data() / "skin.json", *test.file);
        EXPECT_EQ(said(skins::load_skin(places())), test.answer);
        // Without file_after the file must be as the case left it, and a missing one must still be
        // missing.
        EXPECT_EQ(contents(data() / "skin.json"), test.file_after ? test.file_after : test.file);
    }
    // Loading a skin creates the skins folder even though no case put anything there.
    EXPECT_TRUE(fs::is_directory(data() / "skins"));
}

TEST_F(Skins, choosing_a_skin_keeps_an_unreadable_skin_json_aside)
{
    // Every entry named skin.json.unreadable-*, as its contents or "(folder)". This shows both how
    // many were set aside and what each held.
    auto kept_aside = [&] {
        std::vector<std::string> kept;
        for (auto& entry : fs::directory_iterator(data()))
            if (entry.path().filename().string().starts_with("skin.json.unreadable-"))
                kept.push_back(fs::is_directory(entry.path())
                        ? "(folder)"
                        : contents(entry.path()).value_or(""));
        return kept;
    };
    // Four kinds of unreadable: a wrong type, text that is not JSON, an empty file and a folder
    // standing where the file should be.
    for (std::string unreadable : { R"({"selected":3})", "{selected", "", "(folder)" }) {
        SCOPED_TRACE(unreadable);
        // The whole data folder goes, so the entries set aside in one round are not counted in the
        // next.
        fs::remove_all(data());
        if (unreadable == "(folder)")
            fs::create_directories(data() / "skin.json" / "inside");
        else
            put(data() / "skin.json", unreadable);
        // Saving must succeed even when skin.json is a folder with something inside it.
        EXPECT_FALSE(skins::save_skin_config(data(), "jelly").is_error());
        EXPECT_EQ(said(skins::load_skin(places())), R"({"builtin":"jelly"})");
        // Exactly one entry is set aside, holding the old contents unchanged.
        EXPECT_EQ(kept_aside(), std::vector<std::string> { unreadable });
    }
    // A readable one is simply replaced.
    EXPECT_FALSE(skins::save_skin_config(data(), "dog").is_error());
    EXPECT_EQ(contents(data() / "skin.json"), skins::write_skin_config("dog"));
    // Still the one from the last round: replacing a readable file sets nothing new aside.
    EXPECT_EQ(kept_aside().size(), 1u);
}

TEST_F(Skins, a_folder_skin_answers_its_manifest_and_riv_file)
{
    struct File {
        std::string name;
        std::string contents;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::string answer;
        // For errors whose tail is the system's wording, only the start is compared.
        bool prefix_only { false };
    };
    // A readable manifest is echoed back as parsed, beside the riv file's base64 and the folder
    // name as skin_id.
    const Case cases[] = {
        { "the manifest names the riv file",
            { { "manifest.json", R"({"name":"苔藓","rive":{"file":"moss.riv"}})" },
                { "moss.riv", "foobar" } },
            R"({"manifest":{"name":"苔藓","rive":{"file":"moss.riv"}},"riv_base64":"Zm9vYmFy","skin_id":"moss"})" },
        { "a manifest whose rive lacks file reads pet.riv",
            { { "manifest.json", R"({"rive":{}})" }, { "pet.riv", "fo" } },
            R"({"manifest":{"rive":{}},"riv_base64":"Zm8=","skin_id":"moss"})" },
        { "a manifest that is not an object reads pet.riv",
            { { "manifest.json", "[1]" }, { "pet.riv", "" } },
            R"({"manifest":[1],"riv_base64":"","skin_id":"moss"})" },
        { "a missing pet.riv names it and the system's reason", { { "manifest.json", "{}" } },
            "error: 读取 pet.riv 失败：No such file or directory (os error 2)" },
        { "a file name leading out of the folder is not read",
            { { "manifest.json", R"({"rive":{"file":"../x.riv"}})" } },
            "error: 读取 ../x.riv 失败：", true },
        { "an absolute file name is not read",
            { { "manifest.json", R"({"rive":{"file":"/etc/hostname"}})" } },
            "error: 读取 /etc/hostname 失败：", true },
        { "a manifest that is not JSON", { { "manifest.json", "{\"rive\":" }, { "pet.riv", "x" } },
            "error: manifest 不是合法 JSON：", true },
        { "without a manifest a riv file in capitals is found",
            { { "notes.txt", "x" }, { "PET.RIV", "foobar" } },
            R"({"manifest":null,"riv_base64":"Zm9vYmFy","skin_id":"moss"})" },
        { "a folder without manifest or riv file", { { "notes.txt", "x" }, { ".riv", "x" } },
            "error: 文件夹里没有 .riv 文件" },
    };
    // Outside the skin folder: must never be read.
    put(data() / "skins" / "x.riv", "secret");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // A fresh moss folder for each case, so no file from an earlier case is found.
        fs::remove_all(data() / "skins" / "moss");
        fs::create_directories(data() / "skins" / "moss");
        for (const auto& file : test.files)
            put(data() / "skins" / "moss" / file.name, file.contents);
        // Each case selects moss before loading.
        put(data() / "skin.json", skins::write_skin_config("moss"));
        // "../x.riv" from moss would reach skins/x.riv, the file written above, so reading it
        // would be visible as a success.
        auto answer = said(skins::load_skin(places()));
        if (test.prefix_only)
            EXPECT_THAT(answer, StartsWith(test.answer));
        else
            EXPECT_EQ(answer, test.answer);
    }
}

TEST_F(Skins, the_model_is_optional_but_an_unreadable_one_is_an_error)
{
    // Neither the model file nor its folder exists, and the answer is the JSON null, not an error.
    EXPECT_EQ(said(skins::load_model(places())), "null");
    // A data folder that could not be found also answers null.
    EXPECT_EQ(said(skins::load_model({ qm::Error("no data folder"), resources() })), "null");
    put(data() / "models" / "bibo.glb", "glTF");
    // The four bytes "glTF" encode to "Z2xURg==".
    EXPECT_EQ(said(skins::load_model(places())), R"({"glb_base64":"Z2xURg=="})");
    fs::remove(data() / "models" / "bibo.glb");
    // Something at the model's path that cannot be read as a file turns into an error carrying the
    // system's reason and number.
    fs::create_directories(data() / "models" / "bibo.glb");
    EXPECT_EQ(
        said(skins::load_model(places())), "error: 读取模型失败：Is a directory (os error 21)");
}

TEST_F(Skins, a_draft_is_saved_sorted_and_pretty_only_in_an_existing_skin_folder)
{
    // Keys given unsorted: rive before name.
    auto draft = qm::json::parse(R"({"rive":{"file":"pet.riv"},"name":"moss"})").release_value();
    // The skin folder does not exist yet.
    EXPECT_EQ(
        said(skins::save_skin_draft(places(), "moss", draft.root())), "error: 皮肤文件夹不存在");
    // A refused draft must not create the folder it was meant for.
    EXPECT_FALSE(fs::exists(data() / "skins" / "moss"));
    // An id that leaves the skins folder is refused, even though it names an existing folder.
    EXPECT_EQ(said(skins::save_skin_draft(places(), "../skins", draft.root())),
        "error: 皮肤文件夹不存在");
    EXPECT_EQ(said(skins::save_skin_draft(places(), "", draft.root())), "error: 皮肤文件夹不存在");

    fs::create_directories(data() / "skins" / "moss");
    // An older draft is there, to show that saving overwrites it.
    put(data() / "skins" / "moss" / "draft-manifest.json", "old");
    auto path = data() / "skins" / "moss" / "draft-manifest.json";
    // The answer is the saved file's path as a JSON string.
    EXPECT_EQ(said(skins::save_skin_draft(places(), "moss", draft.root())),
        qm::json::write_compact(qm::json::Sorted(path.string())));
    // Written pretty, with keys sorted, two-space indentation and no newline at the end.
    EXPECT_EQ(contents(path),
        "{\n  \"name\": \"moss\",\n  \"rive\": {\n    \"file\": \"pet.riv\"\n  }\n}");
}

TEST_F(Skins, clips_are_found_in_the_user_folder_first_and_in_the_shipped_folder_with_an_idle_clip)
{
    // The user folder holds one clip and two entries that must not be listed: a text file and a
    // file that is only an extension.
    put(data() / "anim" / "idle.mp4", "user");
    put(data() / "anim" / "notes.txt", "x");
    put(data() / "anim" / ".mp4", "x");
    put(resources() / "resources" / "anim" / "idle.mp4", "shipped");
    put(resources() / "resources" / "anim" / "walk.MP4", "walk");
    // A dotted stem is listed but cannot be loaded.
    put(resources() / "resources" / "anim" / "a.b.mp4", "dotted");

    // The user folder comes first, then the shipped one, which holds an idle clip.
    EXPECT_EQ(skins::find_anim_dir(places()),
        (std::vector<fs::path> { data() / "anim", resources() / "resources" / "anim" }));
    // Stems sorted and merged: idle appears once though both folders hold it, and walk comes from
    // a capital extension.
    EXPECT_EQ(said(skins::list_anims(places())), R"(["a.b","idle","walk"])");

    struct Case {
        const char* what;
        std::string name;
        std::string answer;
    };
    // Names are checked before any folder is searched: only letters, digits, '_' and '-' are shown
    // to pass.
    const Case cases[] = {
        { "the user's copy wins", "idle", "\"" + skins::base64("user") + "\"" },
        { "a capital extension loads under the stem", "walk", "\"" + skins::base64("walk") + "\"" },
        { "a path is refused", "../idle", "error: 非法片段名" },
        { "a slash is refused", "anim/idle", "error: 非法片段名" },
        { "a dot is refused even when listed", "a.b", "error: 非法片段名" },
        { "a space is refused", "id le", "error: 非法片段名" },
        { "a valid name no folder holds", "run_2-x", "error: 找不到片段 run_2-x" },
        { "the empty name passes the check and is not found", "", "error: 找不到片段 " },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(said(skins::load_anim(places(), test.name)), test.answer);
    }
}

TEST_F(Skins, a_shipped_folder_counts_only_when_it_holds_an_idle_clip)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::optional<fs::path> chosen;
    };
    const Case cases[] = {
        { "nothing shipped", {}, std::nullopt },
        { "anim without idle is passed over for the folder itself", { "anim/walk.mp4", "idle.mp4" },
            resources() },
        { "anim with idle wins over the folder itself", { "anim/idle.mp4", "idle.mp4" },
            resources() / "anim" },
        { "resources/anim comes first", { "resources/anim/idle.mp4", "anim/idle.mp4" },
            resources() / "resources" / "anim" },
        { "an idle clip with a capital extension counts", { "anim/idle.Mp4" },
            resources() / "anim" },
        { "the stem itself is not folded", { "anim/IDLE.mp4" }, std::nullopt },
        { "clips without idle give no folder", { "anim/walk.mp4", "resources/anim/run.mp4" },
            std::nullopt },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Reset for each case; the user's data/anim folder is never created here.
        fs::remove_all(resources());
        fs::create_directories(resources());
        for (const auto& file : test.files)
            put(resources() / file, "x");
        std::vector<fs::path> expected;
        if (test.chosen)
            expected.push_back(*test.chosen);
        EXPECT_EQ(skins::find_anim_dir(places()), expected);
        // The list is empty exactly when no folder was chosen.
        EXPECT_EQ(said(skins::list_anims(places())) == "[]", !test.chosen);
    }
    // Both folders failing still answers an empty list, not an error.
    EXPECT_EQ(said(skins::list_anims({ qm::Error("none"), qm::Error("none") })), "[]");
}

TEST_F(Skins, the_resource_folder_is_beside_the_binary_or_in_share_under_a_prefix)
{
    auto prefix = m_home.path() / "usr";
    fs::create_directories(prefix / "bin");
    // Without a share folder, a binary in bin finds its resources beside itself.
    EXPECT_EQ(qm::platform::resource_folder_for(prefix / "bin" / "quillmoss"), prefix / "bin");
    fs::create_directories(prefix / "share" / "quillmoss");
    // Once share/<program name> exists under the prefix, it wins over bin.
    EXPECT_EQ(qm::platform::resource_folder_for(prefix / "bin" / "quillmoss"),
        prefix / "share" / "quillmoss");
    auto build = m_home.path() / "build-x";
    // A binary outside any bin folder uses its own folder.
    EXPECT_EQ(qm::platform::resource_folder_for(build / "quillmoss"), build);
    EXPECT_FALSE(qm::platform::resource_folder().is_error());
}
