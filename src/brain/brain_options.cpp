/*
 * Builds the brain choices from a configuration snapshot, fetches an endpoint's model list, and
 * applies the configuration change each choice makes. The snapshot and every change run under the
 * brain lock on the blocking pool through with_brain_lock. The commands here take the lock, read
 * or change the state, release it, and only then refresh the menu or send events. Choosing a model
 * also undoes the local brain's takeover: it puts the kept user endpoint back and restores the
 * stored API key.
 */
#include "brain/brain_options.h"

#include "brain/brain_hooks.h"
#include "brain/endpoint_client.h"
#include "platform/events.h"
#include "support/http_client.h"

namespace qm::brain {

namespace {

// A model list longer than this is no list worth reading.
constexpr std::size_t model_list_body_limit = 8 << 20;

// The local brain blanks the key in memory only; once the configuration points at an endpoint
// again, the user's stored key is what it is sent with.
void restore_endpoint_key(BrainState& state)
{
    // Skipped when a key is already in memory, when base_url still names the local server, or when
    // there is no credential store. A failed or empty read also leaves the key as it is.
    if (!state.config.api_key.empty() || names_local_server(state.config.base_url)
        || !state.credentials)
        return;
    auto stored = state.credentials->read(api_key_account);
    if (!stored.is_error() && stored.value())
        state.config.api_key = *stored.value();
}

}

std::string local_brain_label(const LocalBrainStatus& status)
{
    // Installed is checked first, so an installed brain never shows the download states.
    // Downloading comes before downloadable, so a running download is shown even where no download
    // is offered.
    if (status.installed)
        return status.running ? "🟢 本地大脑（0 token · 已连接）"
                              : "🧠 本地大脑（0 token · 点击启动）";
    if (status.downloading)
        return "⏳ 本地大脑（正在下载）";
    // Offering a download that every installation refuses would waste the user's click.
    if (!status.downloadable)
        return "🚫 本地大脑（这个版本没有本地大脑下载）";
    return "⬇ 本地大脑（0 token · 下载约 2382 MB）";
}

bool lists_endpoint_models(const BrainConfig& config) { return !is_local_model_server(config); }

std::optional<ModelSource> model_list_source(const BrainState& state)
{
    const auto& config = state.config;
    // Outside the local model server, the configuration's own endpoint and key are used.
    if (lists_endpoint_models(config))
        return ModelSource { config.base_url, endpoint_key(config) };
    if (!config.user_endpoint)
        return std::nullopt;
    // The local brain blanked the key in memory; the user's endpoint is asked with the stored one.
    ModelSource source { config.user_endpoint->base_url, config.api_key };
    // A non-empty key in memory is used as is; the store is read only when that key is empty.
    if (source.key.empty() && state.credentials) {
        auto stored = state.credentials->read(api_key_account);
        if (!stored.is_error() && stored.value())
            source.key = *stored.value();
    }
    return source;
}

std::string model_list_url(std::string_view base_url)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    return std::string(base_url) + "/models";
}

std::vector<std::string> parse_model_ids(std::string_view body)
{
    // The non-throwing parse: malformed text yields a discarded value and an empty list instead of
    // an exception.
    auto document = json::Sorted::parse(body, nullptr, false);
    std::vector<std::string> ids;
    if (document.is_discarded() || !document.is_object())
        return ids;
    auto data = document.find("data");
    if (data == document.end() || !data->is_array())
        return ids;
    for (const auto& element : *data) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        if (id != element.end() && id->is_string())
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::vector<std::string> fetch_model_ids(
    const std::string& base_url, const std::string& key, std::chrono::milliseconds timeout)
{
    // The same timeout bounds both the connection and the whole exchange.
    http::Request request { .url = model_list_url(base_url), .connect = timeout, .total = timeout };
    if (!key.empty())
        request.headers.push_back("Authorization: Bearer " + key);
    // Read whatever the status: a refusal's body holds no "data" array.
    auto exchange = http::get(request, model_list_body_limit);
    // Any failed exchange gives an empty list, the same as a response without model ids.
    if (exchange.failure)
        return {};
    return parse_model_ids(exchange.response.body);
}

std::vector<BrainOption> build_brain_options(const BrainConfig& config,
    const std::vector<agent_brain::DetectedAgent>& agents,
    const std::vector<std::string>& model_ids, std::optional<LocalBrainStatus> local)
{
    std::vector<BrainOption> options;
    for (const auto& agent : agents)
        options.push_back({ std::string(agent_option_prefix) + agent.id, "🤖 " + agent.label,
            config.preferred_agent == agent.id });
    // A model is checked only while no agent is preferred and the provider is neither "offline"
    // nor "local". With provider "auto" or "endpoint", no preferred agent and model "m1", the
    // option "model:m1" is checked.
    bool endpoint_in_use
        = !config.preferred_agent && config.provider != "offline" && config.provider != "local";
    for (const auto& id : model_ids)
        options.push_back(
            { std::string(model_option_prefix) + id, id, endpoint_in_use && id == config.model });
    options.push_back({ std::string(offline_option_id), std::string(offline_option_label),
        config.provider == "offline" });
    if (local)
        options.push_back({ std::string(local_option_id), local_brain_label(*local),
            config.provider == "local" });
    return options;
}

std::string brain_options_json(const std::vector<BrainOption>& options)
{
    auto list = json::Ordered::array();
    for (const auto& option : options) {
        json::Ordered entry;
        entry["id"] = option.id;
        entry["label"] = option.label;
        entry["checked"] = option.checked;
        list.push_back(std::move(entry));
    }
    return json::write_compact(list);
}

std::string agent_label(const std::vector<agent_brain::DetectedAgent>& agents, std::string_view id)
{
    for (const auto& agent : agents) {
        if (agent.id == id)
            return agent.label;
    }
    return std::string(id);
}

void set_model(BrainState& state, std::string model_id)
{
    auto& config = state.config;
    // A model listed while the local brain was in use is one of the user's endpoint: back to it.
    if (config.user_endpoint) {
        if (is_local_model_server(config)) {
            config.base_url = config.user_endpoint->base_url;
            config.ollama_native = config.user_endpoint->ollama_native;
        }
        config.user_endpoint.reset();
    }
    config.model = std::move(model_id);
    config.preferred_agent.reset();
    config.onboarding_done = true;
    // "auto" would ask the agent programs first, and the first to answer would become the brain.
    config.provider = "endpoint";
    // Must follow the base_url restore above: restore_endpoint_key does nothing while base_url
    // still names the local server.
    restore_endpoint_key(state);
    save_brain_config(state);
}

void switch_to_offline(BrainState& state)
{
    // Clearing preferred_agent matters because a preferred agent outranks offline in the status
    // line, and an agent option stays checked while it is set.
    state.config.onboarding_done = true;
    state.config.preferred_agent.reset();
    state.config.provider = "offline";
    save_brain_config(state);
}

void emit_model_changed(platform::Shell& shell, std::string_view model_id)
{
    platform::emit_event(
        shell, platform::events::model_changed, json::Ordered(std::string(model_id)));
}

void emit_think_changed(platform::Shell& shell, bool on)
{
    platform::emit_event(shell, platform::events::think_changed, json::Ordered(on));
}

void emit_brain_options_changed(platform::Shell& shell)
{
    platform::emit_event(shell, platform::events::brain_options_changed, json::Ordered(nullptr));
}

void announce_agent_brain(platform::Shell& shell, std::string_view label)
{
    platform::say_line(shell, "好嘞！以后由「" + std::string(label) + "」当我的大脑～", "happy");
}

void announce_offline_brain(platform::Shell& shell)
{
    platform::say_line(shell, "切到离线小脑啦，断网也能陪你聊天～", "happy");
}

Result<std::shared_ptr<BrainState>> registered_brain(const AppHandle& app)
{
    auto state = app.states ? app.states->try_get<BrainState>() : nullptr;
    // A missing state and a missing runtime give the same starting error.
    if (!state || !app.runtime)
        return Error("the program is still starting: the brain is not ready");
    return state;
}

boost::asio::awaitable<Result<std::string>> get_think(const AppHandle& app)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return brain.release_error();
    auto state = brain.release_value();
    // The lock is held only to read the flag and is released before the answer is built.
    auto guard = co_await state->mutex.lock();
    bool on = state->config.think;
    guard.unlock();
    co_return std::string(on ? "true" : "false");
}

boost::asio::awaitable<Result<std::string>> set_think(const AppHandle& app, bool on)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return brain.release_error();
    auto state = brain.release_value();
    auto job = [&state = *state, on] {
        if (state.config.think == on)
            return;
        state.config.think = on;
        save_brain_config(state);
    };
    co_await with_brain_lock(*app.runtime, *state, std::move(job));
    refresh_tray_menu(app);
    emit_think_changed(*app.shell, on);
    co_return std::string("null");
}

std::string brain_status_line(const BrainConfig& config)
{
    // The local provider is checked before the preferred agent, and the preferred agent before
    // offline, so provider "local" wins even with an agent still recorded. Anything else falls to
    // the endpoint line.
    if (config.provider == "local")
        return "🟢 当前大脑：本地大脑（0 token）";
    if (config.preferred_agent) {
        if (*config.preferred_agent == "codex")
            return "🟢 当前大脑：Codex";
        if (*config.preferred_agent == "claude-code")
            return "🟢 当前大脑：Claude Code";
        return "🟢 当前大脑：" + *config.preferred_agent;
    }
    if (config.provider == "offline")
        return "🟡 当前大脑：离线小脑";
    return "🟢 当前大脑：模型端点（自动降级）";
}

std::string brain_status_json(const BrainState& state)
{
    json::Ordered status = json::Ordered::object();
    const auto& failure = state.endpoint_failure;
    status["endpoint_failure"] = failure && failure->base_url == state.config.base_url
        ? json::Ordered(failure->summary)
        : json::Ordered(nullptr);
    return json::write_compact(status);
}

boost::asio::awaitable<Result<std::string>> get_brain_status(const AppHandle& app)
{
    auto brain = registered_brain(app);
    if (brain.is_error())
        co_return brain.release_error();
    auto state = brain.release_value();
    auto guard = co_await state->mutex.lock();
    auto status = brain_status_json(*state);
    guard.unlock();
    co_return status;
}

boost::asio::awaitable<BrainSnapshot> snapshot_with_agents(
    const AppHandle& app, BrainState& state, WithModelSource with_models)
{
    auto job = [&app, &state, with_models] {
        // Detection runs inside the locked job, so the configuration copy and the detected agents
        // come from the same moment. The models field stays empty unless it is asked for.
        BrainSnapshot snapshot { state.config,
            agent_brain::detect_agent_clis(detection_places(app, state.home_dir)), std::nullopt };
        if (with_models == WithModelSource::Yes)
            snapshot.models = model_list_source(state);
        return snapshot;
    };
    auto snapshot = co_await with_brain_lock(*app.runtime, state, std::move(job));
    co_return snapshot;
}

}
