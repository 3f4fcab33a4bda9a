/*
 * Tests for the tray's brain menu and the actions behind it. They check the order and checked
 * state of the options build_brain_options returns, the local brain label, the model-list URL and
 * fetching model ids from a stub HTTP server, and the status line text. Action tests run on
 * BrainTaskFixture, which runs tasks and records saves, refreshes, shell events, spoken lines and
 * agent connections. AgentWatcher tests drive single cycles against agents installed and removed
 * between them.
 */
#include "brain/agent_watcher.h"
#include "brain/brain_options.h"
#include "brain/brain_task_fixture.h"
#include "brain/tray_brain_actions.h"
#include "common/stub_http_server.h"

#include <gtest/gtest.h>

namespace qm::brain {
namespace {

using agent_brain::DetectedAgent;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

// Two detected agents in a fixed order; the second field supplies the menu name, as the label
// check shows.
const std::vector<DetectedAgent> codex_and_hermes { { "codex", "Codex", "codex" },
    { "hermes", "Hermes", "hermes" } };

// The model defaults to "M", one of the listed models, so auto and endpoint configs check the
// "model:M" item.
BrainConfig config_with(
    std::string provider, std::optional<std::string> preferred, std::string model = "M")
{
    BrainConfig config;
    config.provider = std::move(provider);
    config.preferred_agent = std::move(preferred);
    config.model = std::move(model);
    return config;
}

// The ids of the checked options.
std::vector<std::string> checked(const std::vector<BrainOption>& options)
{
    std::vector<std::string> ids;
    for (const auto& option : options) {
        if (option.checked)
            ids.push_back(option.id);
    }
    return ids;
}

TEST(BrainOptions, options_come_in_order_with_the_brain_in_use_checked)
{
    struct Case {
        BrainConfig config;
        std::vector<std::string> checked;
    };
    const Case cases[] = {
        { config_with("auto", std::nullopt), { "model:M" } },
        { config_with("endpoint", std::nullopt), { "model:M" } },
        { config_with("agent", "codex"), { "brain-agent:codex" } },
        // A preferred agent that is not installed checks nothing of the agents, nor a model.
        { config_with("agent", "claude-code"), {} },
        { config_with("offline", std::nullopt), { "brain-offline" } },
        { config_with("local", std::nullopt), { "brain-local" } },
    };
    for (const auto& test : cases) {
        // The order is the same for every provider: agents, then models, then offline, then local.
        auto options
            = build_brain_options(test.config, codex_and_hermes, { "A", "M" }, LocalBrainStatus {});
        std::vector<std::string> ids;
        for (const auto& option : options)
            ids.push_back(option.id);
        EXPECT_EQ(ids,
            (std::vector<std::string> { "brain-agent:codex", "brain-agent:hermes", "model:A",
                "model:M", "brain-offline", "brain-local" }));
        EXPECT_EQ(checked(options), test.checked) << test.config.provider;
    }
    // Passing no local status leaves the local item out, so offline comes last.
    auto options = build_brain_options(
        config_with("auto", std::nullopt), codex_and_hermes, { "A" }, std::nullopt);
    EXPECT_EQ(options.front().label, "🤖 Codex");
    EXPECT_EQ(options[2].label, "A");
    EXPECT_EQ(options.back(), (BrainOption { "brain-offline", "🌙 离线小脑（无需联网）", false }));
}

TEST(BrainOptions, the_local_label_follows_installation_server_and_download)
{
    struct Case {
        LocalBrainStatus status;
        std::string label;
    };
    // With a fourth field false, the no-download label appears only when the first field is false;
    // the other cases keep the label they get with three fields.
    const Case cases[] = {
        { { true, true, false }, "🟢 本地大脑（0 token · 已连接）" },
        { { true, true, true }, "🟢 本地大脑（0 token · 已连接）" },
        { { true, false, true }, "🧠 本地大脑（0 token · 点击启动）" },
        { { false, true, true }, "⏳ 本地大脑（正在下载）" },
        { { false, true, false }, "⬇ 本地大脑（0 token · 下载约 2382 MB）" },
        // A build without the files' digests has nothing to download; what is there still counts.
        { { false, false, false, false }, "🚫 本地大脑（这个版本没有本地大脑下载）" },
        { { true, true, false, false }, "🟢 本地大脑（0 token · 已连接）" },
        { { true, false, false, false }, "🧠 本地大脑（0 token · 点击启动）" },
    };
    for (const auto& test : cases)
        EXPECT_EQ(local_brain_label(test.status), test.label);
}

TEST(BrainOptions, the_model_list_url_and_when_it_is_asked_for)
{
    // Trailing slashes are dropped before "/models" is added.
    EXPECT_EQ(model_list_url("http://h:1/v1//"), "http://h:1/v1/models");
    EXPECT_EQ(model_list_url("http://h:1/v1"), "http://h:1/v1/models");
    auto config = config_with("auto", std::nullopt);
    EXPECT_TRUE(lists_endpoint_models(config));
    // Port 9421 on the loopback host, by address or by name, is not asked for models, and neither
    // is any URL while the provider is local.
    config.base_url = "http://127.0.0.1:9421/v1";
    EXPECT_FALSE(lists_endpoint_models(config));
    config.base_url = "http://localhost:9421/v1";
    EXPECT_FALSE(lists_endpoint_models(config));
    config.base_url = "http://127.0.0.1:11434/v1";
    config.provider = "local";
    EXPECT_FALSE(lists_endpoint_models(config));
}

TEST(BrainOptions, model_ids_are_the_text_ids_of_the_data_objects)
{
    // Only string ids of objects inside data count, in order and with duplicates kept; any other
    // shape gives an empty list.
    EXPECT_EQ(
        parse_model_ids(R"({"data":[{"id":"a"},7,{"id":3},{"name":"x"},{"id":"b"},{"id":"a"}]})"),
        (std::vector<std::string> { "a", "b", "a" }));
    for (auto body : { "", "not json", "[]", R"({"data":{}})", R"({"error":"no"})" })
        EXPECT_TRUE(parse_model_ids(body).empty()) << body;
}

TEST(BrainOptions, the_model_list_request_carries_the_key_and_any_failure_gives_no_models)
{
    // Paths under /denied/ get a 401; every other request gets a one-model list.
    StubHttpServer server([](const StubRequest& request, StubConnection& connection) {
        if (request.request_line.starts_with("GET /denied/"))
            connection.send(testing::whole_response(
                "HTTP/1.1 401 Unauthorized", "application/json", R"({"error":"bad key"})"));
        else
            connection.send(testing::whole_response(
                "HTTP/1.1 200 OK", "application/json", R"({"data":[{"id":"m1"}]})"));
    });
    EXPECT_EQ(fetch_model_ids(server.url() + "/v1/", "k-1", std::chrono::seconds(5)),
        (std::vector<std::string> { "m1" }));
    EXPECT_EQ(fetch_model_ids(server.url() + "/v1", "", std::chrono::seconds(5)).size(), 1u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, "GET /v1/models HTTP/1.1");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k-1");
    // An empty key sends no authorization header at all.
    EXPECT_FALSE(requests[1].headers.contains("authorization"));

    EXPECT_TRUE(fetch_model_ids(server.url() + "/denied/v1", "k", std::chrono::seconds(5)).empty());
    // A server that never answers is cut off by the 300 ms timeout and gives an empty list.
    StubHttpServer silent(
        [](const StubRequest&, StubConnection& connection) { connection.stall(); });
    EXPECT_TRUE(fetch_model_ids(silent.url() + "/v1", "", std::chrono::milliseconds(300)).empty());
}

class BrainChoiceTest : public testing::BrainTaskFixture { };

TEST_F(BrainChoiceTest, choosing_a_model_makes_the_endpoint_the_brain_whatever_was_chosen_before)
{
    // Whatever provider came before, set_model makes it endpoint, clears the preferred agent,
    // marks onboarding done and saves.
    for (auto before : { "endpoint", "auto", "agent", "local", "offline" }) {
        brain->config.provider = before;
        brain->config.preferred_agent = "codex";
        set_model(*brain, "M2");
        EXPECT_EQ(brain->config.provider, "endpoint") << before;
        EXPECT_EQ(brain->config.model, "M2");
        EXPECT_FALSE(brain->config.preferred_agent);
        EXPECT_TRUE(brain->config.onboarding_done);
    }
    EXPECT_NE(brain_file().find("\"model\": \"M2\""), std::string::npos);
}

TEST_F(BrainChoiceTest, an_endpoint_chosen_again_gets_the_stored_key_back)
{
    ASSERT_FALSE(set_api_key(*brain, "sk-user").is_error());
    // As the local brain leaves it: no key in memory, the store still holds it.
    brain->config.api_key.clear();
    brain->config.base_url = "http://127.0.0.1:9421/v1";
    // Pointed at the local server on port 9421, set_model does not bring the key back.
    set_model(*brain, "x");
    EXPECT_EQ(brain->config.api_key, "");
    brain->config.base_url = "https://api.example.org/v1";
    set_model(*brain, "y");
    // Another base URL brings back the stored key, while brain.json still holds an empty api_key.
    EXPECT_EQ(brain->config.api_key, "sk-user");
    EXPECT_NE(brain_file().find("\"api_key\": \"\""), std::string::npos);
}

TEST_F(BrainChoiceTest, set_think_saves_only_a_change_but_always_refreshes_and_tells)
{
    EXPECT_EQ(run(get_think(app)).value(), "false");
    // The file is deleted so a save would show up; setting an unchanged value must leave it
    // deleted.
    std::filesystem::remove(home.data_folder() / "brain.json");
    EXPECT_EQ(run(set_think(app, false)).value(), "null");
    EXPECT_FALSE(std::filesystem::exists(home.data_folder() / "brain.json"));
    EXPECT_EQ(run(set_think(app, true)).value(), "null");
    EXPECT_NE(brain_file().find("\"think\": true"), std::string::npos);
    EXPECT_EQ(run(get_think(app)).value(), "true");
    // Both calls refresh and send think-changed, even the one that changed nothing.
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(payloads("think-changed"), (std::vector<json::Sorted> { false, true }));
}

TEST_F(BrainChoiceTest, toggling_think_twice_ends_where_it_started_and_saves_both_times)
{
    run(toggle_think(app));
    EXPECT_NE(brain_file().find("\"think\": true"), std::string::npos);
    // Deleting the file between toggles shows that the second toggle saved again.
    std::filesystem::remove(home.data_folder() / "brain.json");
    run(toggle_think(app));
    EXPECT_NE(brain_file().find("\"think\": false"), std::string::npos);
    EXPECT_EQ(payloads("think-changed"), (std::vector<json::Sorted> { true, false }));
    EXPECT_EQ(refreshes, 2);
}

TEST_F(BrainChoiceTest, tray_offline_and_model_items_change_the_brain_and_say_so)
{
    brain->config.preferred_agent = "codex";
    run(switch_brain_offline(app));
    EXPECT_EQ(brain->config.provider, "offline");
    EXPECT_FALSE(brain->config.preferred_agent);
    EXPECT_TRUE(brain->config.onboarding_done);
    // The tray reply is a spoken line paired with a mood.
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "切到离线小脑啦，断网也能陪你聊天～", "happy" } }));

    run(choose_model(app, "qwen3:8b"));
    EXPECT_EQ(brain->config.provider, "endpoint");
    EXPECT_EQ(brain->config.model, "qwen3:8b");
    EXPECT_EQ(payloads("model-changed"), (std::vector<json::Sorted> { "qwen3:8b" }));
    EXPECT_EQ(refreshes, 2);
}

TEST_F(BrainChoiceTest, a_tray_agent_choice_names_the_program_or_its_id_and_connects_it)
{
    install_agent("codex");
    // A pending agent retry is reset to zero by the choice.
    brain->agent_retry_at = 99;
    run(choose_agent_brain(app, "codex"));
    run(choose_agent_brain(app, "hermes"));
    EXPECT_EQ(brain->config.provider, "agent");
    EXPECT_EQ(brain->config.preferred_agent, "hermes");
    EXPECT_EQ(brain->agent_retry_at, 0u);
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "codex", "hermes" }));
    EXPECT_EQ(connected().front().first, home.path());
    // An installed agent is named by its display name; one not installed is named by its id.
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "好嘞！以后由「Codex」当我的大脑～", "happy" },
            { "好嘞！以后由「hermes」当我的大脑～", "happy" } }));
    EXPECT_EQ(refreshes, 2);
}

TEST_F(BrainChoiceTest, the_tray_door_starts_only_brain_items)
{
    // Ids that are not brain actions start nothing and return false.
    EXPECT_FALSE(spawn_tray_brain_action(app, "quit"));
    EXPECT_FALSE(spawn_tray_brain_action(app, "model"));
    EXPECT_TRUE(spawn_tray_brain_action(app, "toggle-think"));
    // The task runs on its own; its refresh comes after the change.
    for (int wait = 0; wait < 1000 && refreshes == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(run(get_think(app)).value(), "true");
}

class AgentWatcherTest : public testing::BrainTaskFixture {
protected:
    std::size_t options_changed() const
    {
        return shell.events_named("brain-options-changed").size();
    }
    // The watcher connects agents with this subfolder as home, which tests compare against.
    AgentWatcher watcher { app, home.path() / "connect-home" };
};

TEST_F(AgentWatcherTest, nothing_installed_sends_nothing_and_adopts_nothing)
{
    // With nothing installed, two cycles send no event, refresh nothing and leave onboarding
    // undone.
    run(watcher.cycle());
    run(watcher.cycle());
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(brain->config.onboarding_done);
}

TEST_F(AgentWatcherTest, the_first_program_found_on_a_fresh_brain_is_connected_and_adopted_once)
{
    install_agent("hermes");
    install_agent("codex");
    run(watcher.cycle());
    // Agents are connected in this order whatever order they were installed in, and only the first
    // one is adopted as the brain.
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "codex", "hermes" }));
    EXPECT_EQ(connected().front().first, home.path() / "connect-home");
    EXPECT_EQ(brain->config.provider, "agent");
    EXPECT_EQ(brain->config.preferred_agent, "codex");
    EXPECT_TRUE(brain->config.onboarding_done);
    EXPECT_EQ(said(),
        (std::vector<std::pair<std::string, std::string>> {
            { "找到 Codex 啦，已经自动接成我的大脑～", "happy" } }));
    EXPECT_EQ(options_changed(), 2u);
    EXPECT_EQ(refreshes, 2);

    // An unchanged set and no adoption: a quiet pass.
    run(watcher.cycle());
    EXPECT_EQ(shell.events().size(), 3u);
    EXPECT_EQ(connected().size(), 2u);
}

TEST_F(AgentWatcherTest,
    programs_appearing_and_leaving_between_passes_are_announced_but_not_adopted_after_a_choice)
{
    // A brain the user already chose is never switched to a found agent.
    brain->config.provider = "offline";
    brain->config.onboarding_done = true;
    run(watcher.cycle());
    EXPECT_EQ(options_changed(), 0u);

    install_agent("claude");
    run(watcher.cycle());
    // Installing "claude" shows up under the id "claude-code".
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "claude-code" }));
    EXPECT_EQ(watcher.known(), (std::set<std::string> { "claude-code" }));
    EXPECT_EQ(options_changed(), 1u);
    EXPECT_EQ(brain->config.provider, "offline");

    remove_agent("claude");
    // A removal is announced but connects nothing.
    run(watcher.cycle());
    EXPECT_EQ(options_changed(), 2u);
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(connected().size(), 1u);

    // Back again: new again, connected again.
    install_agent("claude");
    // An agent that returns counts as new and is connected again, still without any speech.
    run(watcher.cycle());
    EXPECT_EQ(connected_ids(), (std::vector<std::string> { "claude-code", "claude-code" }));
    EXPECT_TRUE(said().empty());
}

TEST(BrainStatusLine, the_status_line_follows_provider_and_preferred_agent)
{
    struct Case {
        std::string provider;
        std::optional<std::string> agent;
        std::string line;
    };
    // A preferred agent names the brain even while the provider is offline or auto, but not when
    // it is local; ids with no display name are shown as they are.
    std::vector<Case> cases {
        { "local", "codex", "🟢 当前大脑：本地大脑（0 token）" },
        { "agent", "codex", "🟢 当前大脑：Codex" },
        { "auto", "claude-code", "🟢 当前大脑：Claude Code" },
        { "agent", "hermes", "🟢 当前大脑：hermes" },
        { "offline", "codex", "🟢 当前大脑：Codex" },
        { "offline", std::nullopt, "🟡 当前大脑：离线小脑" },
        { "auto", std::nullopt, "🟢 当前大脑：模型端点（自动降级）" },
        { "endpoint", std::nullopt, "🟢 当前大脑：模型端点（自动降级）" },
    };
    for (auto& c : cases) {
        BrainConfig config;
        config.provider = c.provider;
        config.preferred_agent = c.agent;
        EXPECT_EQ(brain_status_line(config), c.line) << c.provider;
    }
}

}
}
