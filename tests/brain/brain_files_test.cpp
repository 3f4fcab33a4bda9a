/*
 * Tests for how the brain's files in a temporary data folder are read, written and protected. They
 * cover strict parsing of brain.json and the default written on first start, setting an unreadable
 * file aside only at the first save, keeping the API key in a credential store instead of
 * brain.json, and moving an old key out of the file. They also check owner-only file modes and the
 * layouts of history.json and memories.json. Each test builds its own BrainFolder, may seed files
 * or a store failure, calls load, then checks the state and the text on disk.
 */
#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "common/temp_home.h"
#include "common/unguarded.h"
#include "platform/headless/memory_credentials.h"
#include "support/clock.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using qm::brain::BrainConfig;
using qm::brain::BrainState;
using qm::platform::headless::MemoryCredentialStore;

// The exact text the default config serializes to: nine keys, two-space indent, and an empty
// api_key because the key is kept in the credential store.
constexpr std::string_view fresh_brain_json = "{\n"
                                              "  \"provider\": \"auto\",\n"
                                              "  \"preferred_agent\": null,\n"
                                              "  \"onboarding_done\": false,\n"
                                              "  \"base_url\": \"http://127.0.0.1:11434/v1\",\n"
                                              "  \"model\": \"qwen3.6:35b-a3b\",\n"
                                              "  \"api_key\": \"\",\n"
                                              "  \"temperature\": 0.7,\n"
                                              "  \"ollama_native\": null,\n"
                                              "  \"think\": false\n"
                                              "}";

// One test's data folder, plus a credential store handed to every state it loads, so a test can
// inspect the secrets or make the store fail.
struct BrainFolder {
    qm::testing::TempHome home;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

    fs::path file(std::string_view name) const { return home.data_folder() / name; }
    void write(std::string_view name, std::string_view text) const
    {
        // A fatal assertion in a void helper only returns from the helper, so the calling test
        // goes on after a failed write.
        ASSERT_FALSE(qm::files::write_atomically(file(name), text).is_error());
    }
    std::string read(std::string_view name) const
    {
        auto text = qm::files::read_if_exists(file(name));
        // A read error and an absent file both give "<missing>", so a comparison against expected
        // text fails visibly instead of matching an empty string.
        return text.is_error() || !text.value() ? std::string("<missing>") : *text.value();
    }
    std::shared_ptr<BrainState> load() const
    {
        // Each call builds a fresh BrainState from whatever is on disk now, sharing the same
        // store, which is how tests check that a save reads back.
        return qm::brain::load_brain_state(home.data_folder(), home.path(), store);
    }
    std::vector<fs::path> set_aside() const
    {
        // Collects the copies that load and save set aside, recognised by the ".unreadable-"
        // marker in the name; tests check only their count and content.
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(home.data_folder())) {
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
                found.push_back(entry.path());
        }
        return found;
    }
};

// With an empty folder, load returns the defaults and writes brain.json at once, with no history
// or memories.
TEST(BrainFiles, a_fresh_installation_writes_the_default_brain_json)
{
    BrainFolder folder;
    auto state = folder.load();
    EXPECT_EQ(state->config, qm::brain::default_brain_config());
    EXPECT_EQ(folder.read("brain.json"), fresh_brain_json);
    EXPECT_TRUE(state->history.empty());
    EXPECT_TRUE(qm::testing::unguarded(state->memories).empty());
    EXPECT_EQ(state->client.connect_timeout, std::chrono::seconds(2));
    EXPECT_EQ(state->endpoint_retry_at, 0u);
    EXPECT_EQ(state->agent_retry_at, 0u);
}

TEST(BrainFiles, brain_json_is_read_strictly)
{
    struct Case {
        std::string_view text;
        bool readable;
        std::function<void(BrainConfig&)> expected_change;
    };
    // Each case gives the text written to brain.json, whether it parses, and how the expected
    // config differs from the defaults. Unknown keys are ignored and null is accepted only for
    // optional fields. Wrong types, a null provider, duplicate keys, a non-object top level,
    // trailing text and empty input are all rejected as a whole, leaving every field at its
    // default.
    const Case cases[] = {
        { R"({"provider":"agent"})", true, [](BrainConfig& c) { c.provider = "agent"; } },
        { R"({"provider":"agent","unknown":[1,2]})", true,
            [](BrainConfig& c) { c.provider = "agent"; } },
        { R"({"preferred_agent":"hermes","ollama_native":true,"think":true})", true,
            [](BrainConfig& c) {
                c.preferred_agent = "hermes";
                c.ollama_native = true;
                c.think = true;
            } },
        { R"({"preferred_agent":null,"ollama_native":null})", true, [](BrainConfig&) {} },
        { R"({"temperature":1})", true, [](BrainConfig& c) { c.temperature = 1.0f; } },
        { R"({"temperature":0.25,"model":"m","base_url":"u","onboarding_done":true})", true,
            [](BrainConfig& c) {
                c.temperature = 0.25f;
                c.model = "m";
                c.base_url = "u";
                c.onboarding_done = true;
            } },
        { R"({"provider":"local","user_endpoint":{"base_url":"https://e/v1","model":"m","ollama_native":false}})",
            true,
            [](BrainConfig& c) {
                c.provider = "local";
                c.user_endpoint = qm::brain::EndpointSetting { "https://e/v1", "m", false };
            } },
        // A missing key inside takes brain.json's default.
        { R"({"user_endpoint":{"model":"m"}})", true,
            [](BrainConfig& c) {
                // A user_endpoint without base_url takes the default config's base_url, and a
                // missing ollama_native stays unset.
                c.user_endpoint = qm::brain::EndpointSetting { c.base_url, "m", std::nullopt };
            } },
        { R"({"user_endpoint":null})", true, [](BrainConfig&) {} },
        { R"({"user_endpoint":"https://e/v1"})", false, {} },
        { R"({"user_endpoint":{"model":7}})", false, {} },
        { R"({"temperature":"0.7"})", false, {} },
        { R"({"provider":null})", false, {} },
        { R"({"think":0})", false, {} },
        { R"({"preferred_agent":5})", false, {} },
        { R"({"provider":"agent","provider":"auto"})", false, {} },
        { R"(["auto"])", false, {} },
        { R"({"provider":"agent"} x)", false, {} },
        { "", false, {} },
    };
    for (auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        // A new folder per case keeps one case's file from leaking into the next.
        BrainFolder folder;
        folder.write("brain.json", entry.text);
        auto state = folder.load();
        auto expected = qm::brain::default_brain_config();
        // Unreadable cases carry an empty function that is never called; they expect the plain
        // defaults.
        if (entry.readable)
            entry.expected_change(expected);
        EXPECT_EQ(state->config, expected);
        // Read or not, the file is left as it was until the next save.
        EXPECT_EQ(folder.read("brain.json"), entry.text);
    }
}

TEST(BrainFiles, a_kept_endpoint_is_written_after_the_nine_keys_and_reads_back)
{
    auto config = qm::brain::default_brain_config();
    config.provider = "local";
    config.user_endpoint = qm::brain::EndpointSetting { "https://e/v1", "m", std::nullopt };
    auto text = qm::brain::serialize_brain_config(config);
    // user_endpoint follows think, so the comma moves onto think's line, and the nested object is
    // indented four spaces with null for an unset ollama_native.
    EXPECT_TRUE(text.ends_with("  \"think\": false,\n"
                               "  \"user_endpoint\": {\n"
                               "    \"base_url\": \"https://e/v1\",\n"
                               "    \"model\": \"m\",\n"
                               "    \"ollama_native\": null\n"
                               "  }\n"
                               "}"))
        << text;
    // The round trip has to give back an equal config, endpoint included.
    auto read = qm::brain::parse_brain_config(text);
    ASSERT_FALSE(read.is_error()) << read.error().message();
    EXPECT_EQ(read.value(), config);
}

TEST(BrainFiles, an_unreadable_brain_json_is_moved_aside_before_the_first_save)
{
    BrainFolder folder;
    folder.write("brain.json", R"({"temperature":"0.7"})");
    auto state = folder.load();
    // Loading alone never touches the bad file; only a save moves it.
    EXPECT_TRUE(folder.set_aside().empty());

    state->config.temperature = 0.8f;
    qm::brain::save_brain_config(*state);
    auto aside = folder.set_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the original bytes, so nothing the user wrote is lost.
    EXPECT_EQ(*qm::files::read_if_exists(aside[0]).value(), R"({"temperature":"0.7"})");
    EXPECT_NE(folder.read("brain.json").find("\"temperature\": 0.8,\n"), std::string::npos);

    // Only once: the next save replaces the file it wrote itself.
    qm::brain::save_brain_config(*state);
    EXPECT_EQ(folder.set_aside().size(), 1u);
}

TEST(BrainFiles, the_key_lives_in_the_credential_store_and_brain_json_says_nothing)
{
    BrainFolder folder;
    // The stored key is loaded into config.api_key while the file keeps its empty api_key.
    folder.store->store(qm::brain::api_key_account, "sk-stored").release_value();
    auto state = folder.load();
    EXPECT_EQ(state->config.api_key, "sk-stored");
    EXPECT_EQ(folder.read("brain.json"), fresh_brain_json);

    ASSERT_FALSE(qm::brain::set_api_key(*state, "sk-new").is_error());
    // set_api_key writes to the store under the account "endpoint-api-key" and leaves the file as
    // it was.
    EXPECT_EQ(folder.store->secrets().at("endpoint-api-key"), "sk-new");
    EXPECT_EQ(folder.read("brain.json"), fresh_brain_json);
}

TEST(BrainFiles, blanking_the_key_in_memory_keeps_the_stored_key)
{
    BrainFolder folder;
    folder.store->store(qm::brain::api_key_account, "sk-stored").release_value();
    auto state = folder.load();
    // What pointing the brain at the local model server does.
    state->config.api_key.clear();
    state->config.base_url = "http://127.0.0.1:9421/v1";
    qm::brain::save_brain_config(*state);
    // Saving with a blank in-memory key leaves the stored key alone; only set_api_key can delete
    // it.
    EXPECT_EQ(folder.store->secrets().at("endpoint-api-key"), "sk-stored");

    // The user's own removal does remove it.
    ASSERT_FALSE(qm::brain::set_api_key(*state, "").is_error());
    // An empty key passed to set_api_key removes the account, so the store ends up empty.
    EXPECT_TRUE(folder.store->secrets().empty());
}

TEST(BrainFiles, an_old_key_in_brain_json_moves_into_the_store_at_start_up)
{
    BrainFolder folder;
    folder.write("brain.json", R"({"provider":"endpoint","api_key":"sk-old"})");
    // Load puts the key found in the file into the store and rewrites brain.json with api_key
    // blanked, keeping the other keys.
    auto state = folder.load();
    EXPECT_EQ(state->config.api_key, "sk-old");
    EXPECT_EQ(folder.store->secrets().at("endpoint-api-key"), "sk-old");
    auto text = folder.read("brain.json");
    EXPECT_NE(text.find("\"api_key\": \"\",\n"), std::string::npos);
    EXPECT_NE(text.find("\"provider\": \"endpoint\",\n"), std::string::npos);

    // A second load finds the key only in the store and still returns it.
    auto again = folder.load();
    EXPECT_EQ(again->config.api_key, "sk-old");
}

TEST(BrainFiles, an_old_key_is_not_lost_while_the_store_refuses_it)
{
    BrainFolder folder;
    constexpr std::string_view old_file = R"({"api_key":"sk-old"})";
    folder.write("brain.json", old_file);
    // With the store failing, load keeps the key from the file and does not rewrite the file.
    folder.store->set_failure("no Secret Service");
    auto state = folder.load();
    EXPECT_EQ(state->config.api_key, "sk-old");
    EXPECT_EQ(folder.read("brain.json"), old_file);

    // Saves go on carrying the key in the file while the store refuses it, also when the key
    // in memory was blanked.
    state->config.model = "other";
    state->config.api_key.clear();
    qm::brain::save_brain_config(*state);
    EXPECT_NE(folder.read("brain.json").find("\"api_key\": \"sk-old\",\n"), std::string::npos);
    EXPECT_TRUE(folder.store->secrets().empty());

    // Once the store accepts again, the next save moves the key into it and blanks it in the file.
    folder.store->set_failure(std::nullopt);
    qm::brain::save_brain_config(*state);
    EXPECT_EQ(folder.store->secrets().at("endpoint-api-key"), "sk-old");
    EXPECT_NE(folder.read("brain.json").find("\"api_key\": \"\",\n"), std::string::npos);
}

TEST(BrainFiles, the_three_files_are_readable_by_the_owner_alone)
{
    // Keeps only the permission bits, so 0600 means read and write for the owner and nothing for
    // anyone else.
    auto mode = [](const fs::path& path) {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    BrainFolder folder;
    // An older build wrote them readable for all, brain.json with a key no store took.
    folder.write("brain.json", R"({"api_key":"sk-old"})");
    folder.write("history.json", "[]");
    folder.write("memories.json", "[]");
    for (auto name : { "brain.json", "history.json", "memories.json" })
        ::chmod(folder.file(name).c_str(), 0644);
    // The store is made to fail so brain.json keeps its key; load must still tighten all three
    // files from 0644 to 0600.
    folder.store->set_failure("no Secret Service");
    auto state = folder.load();
    for (auto name : { "brain.json", "history.json", "memories.json" })
        EXPECT_EQ(mode(folder.file(name)), 0600u) << name;

    // Written anew, each stays the owner's.
    fs::remove_all(folder.home.data_folder());
    state = folder.load();
    qm::brain::save_brain_config(*state);
    qm::brain::add_memories(*state, { "我喜欢猫" });
    qm::brain::save_history(*state);
    for (auto name : { "brain.json", "history.json", "memories.json" })
        EXPECT_EQ(mode(folder.file(name)), 0600u) << name;
}

TEST(BrainFiles, a_user_key_that_the_store_refuses_stays_in_memory_and_out_of_the_file)
{
    BrainFolder folder;
    auto state = folder.load();
    folder.store->set_failure("locked");
    // A refused key is still used for this session but never written to brain.json.
    EXPECT_TRUE(qm::brain::set_api_key(*state, "sk-new").is_error());
    EXPECT_EQ(state->config.api_key, "sk-new");
    EXPECT_EQ(folder.read("brain.json"), fresh_brain_json);
}

TEST(BrainFiles, history_json_keeps_any_array_and_is_written_compact_with_sorted_keys)
{
    BrainFolder folder;
    folder.write("history.json", R"([1,"x"])");
    auto state = folder.load();
    // Elements of history.json are kept as they are, even ones that are not chat messages.
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(state->history[0], 1);
    EXPECT_EQ(state->history[1], "x");

    qm::brain::BrainReply reply;
    reply.say = "你好呀";
    qm::brain::append_history(*state, "你好", reply);
    // Each exchange adds a user entry and an assistant entry, written compactly with keys sorted,
    // so content comes before role.
    EXPECT_EQ(folder.read("history.json"),
        R"([1,"x",{"content":"你好","role":"user"},{"content":"你好呀","role":"assistant"}])");
}

TEST(BrainFiles, an_unreadable_history_or_memories_file_gives_nothing_and_is_kept_aside)
{
    // Not an array, truncated, and a duplicate key inside an element: each makes both files read
    // as empty.
    for (std::string_view text : { "{}", "[1,", R"([{"a":1,"a":2}])" }) {
        SCOPED_TRACE(text);
        BrainFolder folder;
        folder.write("history.json", text);
        folder.write("memories.json", text);
        auto state = folder.load();
        EXPECT_TRUE(state->history.empty());
        EXPECT_TRUE(qm::testing::unguarded(state->memories).empty());
        EXPECT_TRUE(folder.set_aside().empty());

        qm::brain::append_history(*state, "嗯", {});
        qm::brain::add_memories(*state, { "我喜欢猫" });
        // The first write of each file sets its bad copy aside, giving one per file; the default
        // BrainReply gives an empty assistant reply.
        EXPECT_EQ(folder.set_aside().size(), 2u);
        EXPECT_EQ(folder.read("history.json"),
            R"([{"content":"嗯","role":"user"},{"content":"","role":"assistant"}])");
    }
}

TEST(BrainFiles, memories_json_needs_content_and_ts_in_every_element)
{
    struct Case {
        std::string_view text;
        std::size_t count;
    };
    // One bad element empties the whole list rather than being skipped; ts must be a non-negative
    // integer, and category may be left out but not be null.
    const Case cases[] = {
        { R"([{"content":"a","ts":1,"category":"general"},{"content":"b","ts":2}])", 2 },
        { R"([{"content":"a","ts":1},{"content":"b"}])", 0 },
        { R"([{"ts":1}])", 0 },
        { R"([{"content":"a","ts":-1}])", 0 },
        { R"([{"content":"a","ts":1.5}])", 0 },
        { R"([{"content":"a","ts":1,"category":null}])", 0 },
        { R"({"content":"a","ts":1})", 0 },
        { "[]", 0 },
    };
    for (auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        BrainFolder folder;
        folder.write("memories.json", entry.text);
        EXPECT_EQ(qm::testing::unguarded(folder.load()->memories).size(), entry.count);
    }
    BrainFolder folder;
    folder.write("memories.json", cases[0].text);
    auto state = folder.load();
    // A missing category becomes an empty string.
    EXPECT_EQ(qm::testing::unguarded(state->memories)[1].category, "");
    EXPECT_EQ(qm::testing::unguarded(state->memories)[1].ts, 2u);
}

TEST(BrainFiles, memories_json_is_pretty_with_keys_in_record_order)
{
    BrainFolder folder;
    auto state = folder.load();
    // Adding nothing still writes the file, as an empty array.
    qm::brain::add_memories(*state, {});
    EXPECT_EQ(folder.read("memories.json"), "[]");

    // The fake clock fixes ts; the content is stored trimmed and given the category shown in the
    // expected text.
    qm::clock::ScopedFakeClock clock(1700000000);
    qm::brain::add_memories(*state, { "  我喜欢猫 " });
    EXPECT_EQ(folder.read("memories.json"),
        "[\n  {\n    \"content\": \"我喜欢猫\",\n    \"ts\": 1700000000,\n    \"category\": "
        "\"preference\"\n  }\n]");
    // Reading the file back has to give the same records that are in memory.
    EXPECT_EQ(
        qm::testing::unguarded(folder.load()->memories), qm::testing::unguarded(state->memories));
}

}
