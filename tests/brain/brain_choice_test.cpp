/*
 * Tests the brain choice on top of LocalBrainFixture. One part is the option list, built from the
 * endpoint's /v1/models, the installed agents and the local brain state. The other is choose_brain
 * switching between a model, an agent, the offline brain and the local brain. The constructor
 * serves the two models A and M and points the brain at them with M as the model. Results are
 * checked through the brain config, what the pet said, shell events, downloads and the fixture's
 * refresh count. The startup tests run local_brain_startup to install, upgrade or start the local
 * server.
 */
#include "brain/brain_choice.h"

#include "brain/chat_road.h"
#include "brain/local_brain_use.h"
#include "brain/tray_brain_actions.h"
#include "local_brain/local_brain_fixture.h"
#include "local_brain/local_brain_install.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local_brain::local_brain_status;
using local_brain::local_server_running;
using local_brain::LocalBrainSettings;
using local_brain::start_local_brain;
using testing::StubConnection;
using testing::StubRequest;

class LocalBrainChoiceTest : public testing::LocalBrainFixture {
protected:
    LocalBrainChoiceTest()
    {
        endpoint.serve("/v1/models", R"({"data":[{"id":"A"},{"id":"M"}]})");
        brain->config.base_url = endpoint.url("/v1");
        brain->config.model = "M";
    }

    // ids marks each checked option with " *", so one list comparison checks both the order and
    // the selection.
    std::vector<BrainOption> options() { return run(collect_brain_options(app)); }
    std::vector<std::string> ids(const std::vector<BrainOption>& list)
    {
        std::vector<std::string> found;
        for (const auto& option : list)
            found.push_back(option.id + (option.checked ? " *" : ""));
        return found;
    }
    // Puts the runtime binary and the model file where the local brain looks for them, so it
    // counts as installed and nothing is downloaded.
    void install_model_files()
    {
        fs::create_directories(dir() / "llama-b10107");
        write(dir() / "llama-b10107/llama-server", testing::stand_in_server);
        fs::permissions(dir() / "llama-b10107/llama-server", fs::perms(0755));
        write(dir() / "Qwen3-4B-Q4_K_M.gguf", model);
    }

    testing::DownloadServer endpoint;
};

TEST_F(LocalBrainChoiceTest, the_option_list_follows_the_endpoint_the_local_brain_and_the_agents)
{
    // No local-model state: no "brain-local".
    EXPECT_EQ(
        ids(options()), (std::vector<std::string> { "model:A", "model:M *", "brain-offline" }));

    // A registered local brain adds "brain-local" at the end, and an installed agent goes before
    // the models.
    register_local();
    install_agent("codex");
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> {
            "brain-agent:codex", "model:A", "model:M *", "brain-offline", "brain-local" }));
    EXPECT_EQ(options().back().label, "⬇ 本地大脑（0 token · 下载约 2382 MB）");

    // The downloading flag alone changes the label.
    local->downloading = true;
    EXPECT_EQ(options().back().label, "⏳ 本地大脑（正在下载）");
    local->downloading = false;

    install_model_files();
    EXPECT_EQ(options().back().label, "🧠 本地大脑（0 token · 点击启动）");
    // Once the server is started, the label changes to connected.
    ASSERT_FALSE(run(start_local_brain(*local, runtime)).is_error());
    EXPECT_EQ(options().back().label, "🟢 本地大脑（0 token · 已连接）");

    // The endpoint down, or the local server as the endpoint: no models, nothing reported.
    brain->config.base_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> { "brain-agent:codex", "brain-offline", "brain-local" }));
    // The request count is saved so the check below can show that no /v1/models request was made
    // while the local brain is the provider.
    auto asked = endpoint.paths().size();
    brain->config.base_url = "http://127.0.0.1:9421/v1";
    brain->config.provider = "local";
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> { "brain-agent:codex", "brain-offline", "brain-local *" }));
    EXPECT_EQ(endpoint.paths().size(), asked);
    // list_brain_options gives the same options as JSON, each with an id, a label and a checked
    // flag.
    EXPECT_EQ(run(list_brain_options(app)).value(),
        R"([{"id":"brain-agent:codex","label":"🤖 Codex","checked":false},{"id":"brain-offline","label":"🌙 离线小脑（无需联网）","checked":false},{"id":"brain-local","label":"🟢 本地大脑（0 token · 已连接）","checked":true}])");
}

TEST_F(LocalBrainChoiceTest, a_build_without_digests_says_it_has_no_local_brain_download)
{
    struct Case {
        std::string name;
        bool runtime_digest;
        bool model_digest;
        bool runtime_present;
        bool downloadable;
    };
    // A build can download the local brain only when every part still missing has a digest. A
    // runtime already on disk needs no runtime digest.
    for (const auto& entry : std::vector<Case> {
             { "neither digest", false, false, false, false },
             { "no model digest", true, false, false, false },
             { "no runtime digest", false, true, false, false },
             { "both", true, true, false, true },
             // Only what is still missing needs a digest.
             { "the runtime present, no runtime digest", false, true, true, true },
         }) {
        SCOPED_TRACE(entry.name);
        fs::remove_all(dir());
        if (entry.runtime_present) {
            fs::create_directories(dir() / "llama-b10107");
            write(dir() / "llama-b10107/llama-server", testing::stand_in_server);
        }
        // The state is built from the fixture settings with the digests cleared as the case
        // requires.
        local_brain::LocalBrainState state([&] {
            auto s = settings();
            if (!entry.runtime_digest)
                s.runtime.sha256.clear();
            if (!entry.model_digest)
                s.model.sha256.clear();
            return s;
        }());
        EXPECT_EQ(local_brain_downloadable(state.settings), entry.downloadable);
        EXPECT_EQ(brain::local_brain_label(local_brain_status(state)),
            entry.downloadable ? "⬇ 本地大脑（0 token · 下载约 2382 MB）"
                               : "🚫 本地大脑（这个版本没有本地大脑下载）");
    }

    // As the shipped build is configured: the row says so, and choosing it downloads nothing.
    register_local([](LocalBrainSettings& s) {
        s.runtime.sha256.clear();
        s.model.sha256.clear();
    });
    fs::remove_all(dir());
    EXPECT_EQ(options().back().label, "🚫 本地大脑（这个版本没有本地大脑下载）");
    // Choosing the local brain fails with a message, and no file is requested from the download
    // server.
    auto chosen = run(choose_brain(app, "brain-local"));
    ASSERT_TRUE(chosen.is_error());
    EXPECT_TRUE(chosen.error().message().starts_with("这个版本没有设置"))
        << chosen.error().message();
    EXPECT_TRUE(downloads.paths().empty());
}

TEST_F(LocalBrainChoiceTest, choosing_the_local_brain_installs_starts_and_uses_it)
{
    register_local();
    // After the switch to local, the user's key is cleared from the config but kept in the
    // credentials as "endpoint-api-key".
    ASSERT_FALSE(set_api_key(*brain, "sk-user").is_error());
    EXPECT_EQ(run(choose_brain(app, "brain-local")).value(), "null");
    EXPECT_TRUE(is_local_brain_installed(local->settings));
    EXPECT_TRUE(local_server_running(*local));
    EXPECT_EQ(brain->config.provider, "local");
    EXPECT_EQ(brain->config.api_key, "");
    EXPECT_EQ(credentials->secrets().at("endpoint-api-key"), "sk-user");
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "本地大脑连接好啦！断网也能认真回答，而且不消耗云端 token～", "excited" } }));
    // The last progress event reports 3000 of 3000 bytes, with percent 1.0.
    EXPECT_EQ(payloads("local-brain-progress").back(),
        json::Sorted::parse(
            R"({"phase":"安装完成","downloaded":3000,"total":3000,"percent":1.0})"));
    EXPECT_EQ(refreshes, 1);
}

TEST_F(
    LocalBrainChoiceTest, the_local_brain_keeps_the_users_endpoint_and_its_models_lead_back_to_it)
{
    register_local();
    brain->config.ollama_native = false;
    ASSERT_FALSE(set_api_key(*brain, "sk-user").is_error());
    const auto users_url = endpoint.url("/v1");
    ASSERT_EQ(run(choose_brain(app, "brain-local")).value(), "null");
    // base_url now points at the local server on the fixture's port, and the user's endpoint,
    // model and flag are kept in user_endpoint.
    EXPECT_EQ(brain->config.base_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
    EXPECT_EQ(brain->config.user_endpoint, (brain::EndpointSetting { users_url, "M", false }));

    // Its models stay listed, asked for with the user's key; the local brain is the one in use.
    auto asked = endpoint.paths().size();
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> { "model:A", "model:M", "brain-offline", "brain-local *" }));
    // Exactly one new models request goes out, and it carries the user's key.
    ASSERT_EQ(endpoint.paths().size(), asked + 1);
    EXPECT_EQ(endpoint.paths().back(), "/v1/models");
    EXPECT_EQ(endpoint.authorizations().back(), "Bearer sk-user");

    // Kept across a restart, which points the brain at the local server again.
    auto restarted = brain::load_brain_state(home.data_folder(), home.path(), credentials);
    EXPECT_EQ(restarted->config.user_endpoint, brain->config.user_endpoint);
    EXPECT_EQ(restarted->config.provider, "local");
    brain->config = restarted->config;
    // Startup points the brain at the local server again and leaves user_endpoint as it was.
    run(local_brain_startup(app));
    EXPECT_EQ(brain->config.user_endpoint, (brain::EndpointSetting { users_url, "M", false }));

    // Choosing a model restores the user's URL, key and flag. It clears user_endpoint, and the
    // brain file no longer mentions it.
    EXPECT_EQ(run(choose_brain(app, "model:A")).value(), "null");
    EXPECT_EQ(brain->config.provider, "endpoint");
    EXPECT_EQ(brain->config.base_url, users_url);
    EXPECT_EQ(brain->config.model, "A");
    EXPECT_EQ(brain->config.ollama_native, false);
    EXPECT_EQ(brain->config.api_key, "sk-user");
    EXPECT_FALSE(brain->config.user_endpoint);
    EXPECT_EQ(brain_file().find("user_endpoint"), std::string::npos);
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> { "model:A *", "model:M", "brain-offline", "brain-local" }));
}

TEST_F(LocalBrainChoiceTest, a_failed_local_choice_answers_its_error_and_changes_nothing)
{
    // A model digest the served file does not match, so the install fails its check.
    register_local([](LocalBrainSettings& s) { s.model.sha256 = std::string(64, 'e'); });
    auto before = brain->config;
    EXPECT_EQ(run(choose_brain(app, "brain-local")).error().message(), "下载文件校验失败，请重试");
    // On failure the config stays the same, nothing is said and the menu is not refreshed.
    EXPECT_EQ(brain->config, before);
    EXPECT_TRUE(said().empty());
    EXPECT_EQ(refreshes, 0);
}

TEST_F(LocalBrainChoiceTest, agent_model_offline_and_unknown_ids)
{
    brain->config.provider = "endpoint";
    // "model:M2" is accepted even though the endpoint lists only A and M.
    EXPECT_EQ(run(choose_brain(app, "model:M2")).value(), "null");
    EXPECT_EQ(brain->config.provider, "endpoint");
    EXPECT_EQ(brain->config.model, "M2");
    EXPECT_EQ(payloads("model-changed"), (std::vector<json::Sorted> { "M2" }));

    EXPECT_EQ(run(choose_brain(app, "brain-agent:hermes")).value(), "null");
    EXPECT_EQ(brain->config.provider, "agent");
    EXPECT_EQ(brain->config.preferred_agent, "hermes");
    // Choosing the agent also connects it, as connected_ids shows.
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "hermes" }));

    EXPECT_EQ(run(choose_brain(app, "brain-offline")).value(), "null");
    EXPECT_EQ(brain->config.provider, "offline");
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "好嘞！以后由「hermes」当我的大脑～", "happy" },
            { "切到离线小脑啦，断网也能陪你聊天～", "happy" } }));

    auto before = brain->config;
    // "model" without a colon is not a known id, so the config is left as it was.
    EXPECT_EQ(run(choose_brain(app, "model")).value(), "null");
    EXPECT_EQ(brain->config, before);
    // The four calls above together bring the refresh count to four.
    EXPECT_EQ(refreshes, 4);
}

TEST_F(LocalBrainChoiceTest, a_chosen_model_answers_although_an_agent_program_is_installed)
{
    // The endpoint streams a single event-stream chunk whose content is "端点在".
    endpoint.route("/v1/chat/completions", [](StubConnection& connection) {
        connection.send(testing::chunked_head("text/event-stream"));
        connection.send_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"端点在\"}}]}\n\n");
        connection.end_chunks();
    });
    // A script at ~/.local/bin/claude appends a line to claude-runs on each run and answers with
    // fixed text.
    auto claude = home.path() / ".local/bin/claude";
    fs::create_directories(claude.parent_path());
    auto runs = home.path() / "claude-runs";
    write(claude,
        "#!/bin/sh\n/bin/cat > /dev/null\necho run >> " + runs.string() + "\necho 我是 Claude\n");
    fs::permissions(claude, fs::perms::owner_all);
    brain::ChatRoadOptions road;
    // The chat road searches the fixture's detection places, which is how the script is found.
    road.places = hooks->detection_places;
    auto chat = [&] {
        brain::ChatInput input { "你好呀", "团子", 0.8f, 0.6f, false };
        return brain::generate_pet_reply(*brain, input, {}, road).say;
    };

    // A fresh brain: the agent answers first and becomes the brain.
    EXPECT_EQ(chat(), "我是 Claude");
    EXPECT_EQ(brain->config.preferred_agent, "claude-code");

    EXPECT_EQ(run(choose_brain(app, "model:A")).value(), "null");
    EXPECT_EQ(ids(options()),
        (std::vector<std::string> {
            "brain-agent:claude-code", "model:A *", "model:M", "brain-offline" }));
    EXPECT_EQ(chat(), "端点在");
    EXPECT_EQ(chat(), "端点在");
    // claude-runs holds a single line, so the agent ran for the first chat only.
    EXPECT_EQ(*files::read_if_exists(runs).value(), "run\n")
        << "the agent ran only before the choice";
    // The saved file keeps the endpoint provider and model A, and preferred_agent is cleared.
    auto saved = brain::parse_brain_config(brain_file());
    ASSERT_FALSE(saved.is_error());
    EXPECT_EQ(saved.value().provider, "endpoint");
    EXPECT_EQ(saved.value().model, "A");
    EXPECT_FALSE(saved.value().preferred_agent);
}

TEST_F(LocalBrainChoiceTest, the_tray_door_starts_the_local_choice_too)
{
    register_local();
    // Returns true for a brain id it handles and false for any other tray id.
    EXPECT_TRUE(spawn_tray_brain_action(app, "brain-local"));
    EXPECT_FALSE(spawn_tray_brain_action(app, "bring-pet-back"));
    // Polls up to 1000 × 10 ms, about 10 s, for the refresh that ends the choice.
    for (int wait = 0; wait < 1000 && refreshes == 0; ++wait)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(brain->config.provider, "local");
}

TEST_F(LocalBrainChoiceTest,
    start_up_points_an_installed_local_brain_at_its_server_whatever_was_chosen)
{
    register_local();
    install_model_files();
    // Even with the offline brain chosen, startup switches to an installed local brain.
    brain->config.provider = "offline";
    run(local_brain_startup(app));
    EXPECT_EQ(brain->config.provider, "local");
    EXPECT_TRUE(local_server_running(*local));
    EXPECT_EQ(shell.events_named("brain-options-changed").size(), 1u);
    EXPECT_EQ(refreshes, 1);
    // The switch emits one brain-options-changed event and one refresh, but the pet says nothing.
    EXPECT_TRUE(said().empty());
}

TEST_F(LocalBrainChoiceTest, start_up_upgrades_an_older_local_brain_in_use)
{
    register_local();
    install_model_files();
    // An older 0.6B model stands where the 4B model is expected, while the local brain is in use.
    fs::remove(dir() / "Qwen3-4B-Q4_K_M.gguf");
    write(dir() / "Qwen3-0.6B-Q8_0.gguf", "old model");
    brain->config.provider = "local";
    run(local_brain_startup(app));
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "我正在把本地大脑升级到更聪明的 4B 版本，下载完成后会自动连接～", "excited" } }));
    // Startup downloads the 4B model only, removes the old file and starts the server on the
    // fixture's port.
    EXPECT_EQ(downloads.paths(), (std::vector<std::string> { "/pet/brain/Qwen3-4B-Q4_K_M.gguf" }));
    EXPECT_FALSE(fs::exists(dir() / "Qwen3-0.6B-Q8_0.gguf"));
    EXPECT_TRUE(local_server_running(*local));
    EXPECT_EQ(brain->config.base_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
}

TEST_F(LocalBrainChoiceTest, a_failed_upgrade_is_reported_on_standard_error_only)
{
    // The digest does not match the served model, so the upgrade download fails.
    register_local([](LocalBrainSettings& s) { s.model.sha256 = std::string(64, 'e'); });
    install_model_files();
    fs::remove(dir() / "Qwen3-4B-Q4_K_M.gguf");
    write(dir() / "Qwen3-0.6B-Q8_0.gguf", "old model");
    brain->config.provider = "local";
    ::testing::internal::CaptureStderr();
    run(local_brain_startup(app));
    auto log = ::testing::internal::GetCapturedStderr();
    // The failure goes to standard error as this single line; the server is not started and the
    // menu is not refreshed.
    EXPECT_EQ(log, "[local-brain] automatic 4B upgrade failed: 下载文件校验失败，请重试\n");
    EXPECT_FALSE(local_server_running(*local));
    EXPECT_EQ(refreshes, 0);
}

}
}
