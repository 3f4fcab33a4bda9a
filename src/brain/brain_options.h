#pragma once

// The brain choices that the room page and the settings menu list, and the small operations that
// every way of choosing a brain shares: choosing a model, the offline switch, think mode, the two
// change events and the pet's announcements.
//
// Threads: the operations on BrainState are called with the brain lock held. The awaitables run
// on the async runtime and take the lock themselves; blocking work goes to the blocking pool.

#include "agent_brain/agent_detection.h"
#include "brain/brain_config.h"
#include "brain/brain_state.h"
#include "local_brain/local_brain_status.h"
#include "platform/app_handle.h"
#include "support/result.h"
#include "support/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::brain {

inline constexpr std::string_view agent_option_prefix = "brain-agent:";
inline constexpr std::string_view model_option_prefix = "model:";
inline constexpr std::string_view offline_option_id = "brain-offline";
inline constexpr std::string_view local_option_id = "brain-local";
inline constexpr std::string_view offline_option_label = "🌙 离线小脑（无需联网）";

struct BrainOption {
    std::string id;
    std::string label;
    bool checked { false };

    bool operator==(const BrainOption&) const = default;
};

// What the "brain-local" label depends on.
using local_brain::LocalBrainStatus;

std::string local_brain_label(const LocalBrainStatus&);

// No model list is asked for the local model server: its one model is "brain-local".
bool lists_endpoint_models(const BrainConfig&);

// Where the model options come from: the endpoint in use, or while the local brain is in use, the
// user's own endpoint kept beside it. Nothing when there is neither. Brain lock held.
struct ModelSource {
    std::string base_url;
    std::string key;
};
std::optional<ModelSource> model_list_source(const BrainState&);
// Every trailing "/" removed, then "/models".
std::string model_list_url(std::string_view base_url);
// The "id" texts of the objects in the top-level "data" array, in order, duplicates kept;
// nothing for anything else.
std::vector<std::string> parse_model_ids(std::string_view body);
// The endpoint's models, whatever the status; nothing on any failure. Blocking.
std::vector<std::string> fetch_model_ids(
    const std::string& base_url, const std::string& key, std::chrono::milliseconds timeout);

// Agents in detection order, then models, offline, and "brain-local" when its status is known.
std::vector<BrainOption> build_brain_options(const BrainConfig&,
    const std::vector<agent_brain::DetectedAgent>&, const std::vector<std::string>& model_ids,
    std::optional<LocalBrainStatus>);
// [{"id","label","checked"}, ...]
std::string brain_options_json(const std::vector<BrainOption>&);

// The label of a detected agent program, or the id itself when it is not detected.
std::string agent_label(const std::vector<agent_brain::DetectedAgent>&, std::string_view id);

// Brain lock held; each saves brain.json. A model the user chose is the brain that answers: the
// provider becomes "endpoint", so no agent program is asked first.
void set_model(BrainState&, std::string model_id);
void switch_to_offline(BrainState&);

// Events; sending errors are dropped.
void emit_model_changed(platform::Shell&, std::string_view model_id);
void emit_think_changed(platform::Shell&, bool on);
void emit_brain_options_changed(platform::Shell&);

// The pet's own lines.
void announce_agent_brain(platform::Shell&, std::string_view label);
void announce_offline_brain(platform::Shell&);

// Commands. set_think saves only a changed flag, but always refreshes the menu and sends
// "think-changed".
boost::asio::awaitable<Result<std::string>> get_think(const AppHandle&);
boost::asio::awaitable<Result<std::string>> set_think(const AppHandle&, bool on);

// The settings menu's line naming the brain in use.
std::string brain_status_line(const BrainConfig&);

// {"endpoint_failure": why the endpoint in use last failed, or null}. The failure is forgotten once
// a chat through the endpoint succeeds, and not shown once another endpoint is in use.
std::string brain_status_json(const BrainState&);
boost::asio::awaitable<Result<std::string>> get_brain_status(const AppHandle&);

// The brain state, or the error a command answers while the program is still starting.
Result<std::shared_ptr<BrainState>> registered_brain(const AppHandle&);

// Runs a blocking job on the blocking pool with the brain lock held for its whole run.
template<typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> with_brain_lock(
    Runtime& runtime, BrainState& state, F job)
{
    auto guard = co_await state.mutex.lock();
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await runtime.offload(std::move(job));
    } else {
        auto result = co_await runtime.offload(std::move(job));
        co_return result;
    }
}

struct BrainSnapshot {
    BrainConfig config;
    std::vector<agent_brain::DetectedAgent> agents;
    std::optional<ModelSource> models;
};

// A copy of the configuration and agent-program detection, and the model source when asked for
// (it may read the credential store), all with the brain lock held.
enum class WithModelSource {
    No,
    Yes,
};
boost::asio::awaitable<BrainSnapshot> snapshot_with_agents(
    const AppHandle&, BrainState&, WithModelSource = WithModelSource::No);

}
