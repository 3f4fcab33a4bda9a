/*
 * Answers one chat line. chat_message_with first records the chat as a pet interaction under the
 * pet lock. It then takes the brain lock and runs generate_pet_reply on the blocking pool.
 * generate_pet_reply asks the detected agent programs, then the model endpoint, then the offline
 * rules; a brain is asked only if its retry time has passed and time is left on the shared
 * deadline. The retry times, endpoint failure and history live in BrainState, and this file
 * changes them only with its mutex held. Endpoint text streams out as chat-delta events, and the
 * serialized reply is returned once the chat's save has been awaited.
 */
#include "brain/chat_road.h"

#include "agent_brain/agent_prompt.h"
#include "brain/agent_provider.h"
#include "brain/brain_options.h"
#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "brain/offline_rules.h"
#include "petcore/interactions.h"
#include "petcore/pet_record.h"
#include "petcore/pet_view.h"
#include "platform/events.h"
#include "support/clock.h"
#include "support/runtime.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace qm::brain {

// An agent program's answer is read as far as an endpoint's.
static_assert(agent_brain::agent_output_limit == reply_read_limit);

namespace {

// Makes one prompt turn per stored history entry, so the counts always match. An entry that is not
// an object, or that lacks a string role or content, keeps the defaults "user" and empty text
// instead of being dropped.
std::vector<agent_brain::PromptTurn> prompt_turns(const std::vector<json::Sorted>& history)
{
    std::vector<agent_brain::PromptTurn> turns;
    turns.reserve(history.size());
    for (const auto& entry : history) {
        agent_brain::PromptTurn turn { "user", "" };
        if (entry.is_object()) {
            if (auto role = entry.find("role"); role != entry.end() && role->is_string())
                turn.role = role->get<std::string>();
            if (auto content = entry.find("content");
                content != entry.end() && content->is_string())
                turn.content = content->get<std::string>();
        }
        turns.push_back(std::move(turn));
    }
    return turns;
}

using SteadyClock = std::chrono::steady_clock;

// Clamped at zero, so a deadline that has passed reads as 0 and never as a negative duration.
// Callers test count() == 0 to mean no time is left.
std::chrono::milliseconds time_left(SteadyClock::time_point deadline)
{
    auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The first agent program whose answer has something to say; nothing when none answered.
std::optional<BrainReply> ask_agent_programs(BrainState& state, const ChatInput& input,
    const ChatRoadOptions& options, SteadyClock::time_point deadline)
{
    // Places from the options take priority over the home folder's defaults, which lets tests move
    // detection elsewhere.
    auto places
        = options.places ? *options.places : agent_brain::default_detection_places(state.home_dir);
    auto agents = agent_brain::detect_agent_clis(places);
    if (state.config.preferred_agent) {
        const auto& preferred = *state.config.preferred_agent;
        // Stable sort on a boolean key: the preferred id (key false) moves to the front and the
        // rest keep their detected order. For example, detected [a, b, c] with b preferred gives
        // [b, a, c].
        std::stable_sort(agents.begin(), agents.end(), [&](const auto& a, const auto& b) {
            return (a.id != preferred) < (b.id != preferred);
        });
    }
    if (agents.empty())
        return std::nullopt;

    // The prompt is built once and shared by every agent that is tried.
    auto memories = recent_memories_text(state);
    agent_brain::AgentPromptFacts facts { input.pet_name, input.mood, input.energy, input.woken,
        memories, prompt_turns(state.history), input.text };
    auto prompt = agent_brain::build_agent_prompt(facts);

    for (const auto& agent : agents) {
        auto left = time_left(deadline);
        // An agent whose turn comes after the deadline is only logged, so the loop can still end
        // with nothing.
        if (left.count() == 0) {
            std::fprintf(stderr, "Agent brain %s unavailable: 这条消息的时间已经用完\n",
                agent.label.c_str());
            continue;
        }
        auto output = agent_brain::run_agent_brain(state.data_dir, agent, prompt, left);
        if (output.is_error()) {
            std::fprintf(stderr, "Agent brain %s unavailable: %s\n", agent.label.c_str(),
                output.error().message().c_str());
            continue;
        }
        auto reply = parse_reply_metadata(output.value().text);
        // An answer with no say text, or only whitespace, counts as no answer, and the next agent
        // is tried.
        if (!reply.say || text::trim(*reply.say).empty())
            continue;
        reply = shorten_reply(std::move(reply), output.value().cut);
        // The agent that answered becomes the preferred one, so it is tried first next time. The
        // setting is written only when it changes.
        if (state.config.preferred_agent != agent.id)
            set_agent_provider(state, agent.id);
        append_history(state, input.text, reply);
        return reply;
    }
    return std::nullopt;
}

}

BrainReply generate_pet_reply(BrainState& state, const ChatInput& input,
    const VisibleTextSink& on_visible, const ChatRoadOptions& options)
{
    // Wall-clock seconds, compared with the retry times stored in the state. The steady deadline
    // bounds this message's time separately.
    const auto now = clock::now_or_zero();
    const auto deadline = SteadyClock::now() + options.chat_deadline;
    const auto& provider = state.config.provider;
    const bool endpoint_only = provider == "endpoint" || provider == "local";
    const bool offline = provider == "offline";

    // If every agent fails, agents are skipped for agent_retry_seconds: a failure at now = 1000
    // sets agent_retry_at = 1030.
    if (!endpoint_only && !offline && now >= state.agent_retry_at) {
        if (auto reply = ask_agent_programs(state, input, options, deadline))
            return std::move(*reply);
        state.agent_retry_at = now + agent_retry_seconds;
    }

    // Not asked with no time left: it did not fail, so it is not skipped for two minutes either.
    auto endpoint_time = std::min(options.endpoint_limit, time_left(deadline));
    // endpoint_time is the smaller of endpoint_limit and what remains of the deadline.
    if (!offline && now >= state.endpoint_retry_at && endpoint_time.count() > 0) {
        auto reply = request_endpoint_reply(state, input, on_visible, endpoint_time);
        if (!reply.is_error()) {
            // A success clears the stored failure, so the brain section stops showing it.
            state.endpoint_failure.reset();
            return reply.release_value();
        }
        // The API key is masked before the message is logged or kept as the failure summary.
        auto why = without_key(reply.error().message(), state.config.api_key);
        std::fprintf(stderr, "Endpoint brain unavailable: %s\n", why.c_str());
        state.endpoint_retry_at = now + endpoint_retry_seconds;
        state.endpoint_failure = EndpointFailure { state.config.base_url,
            without_key(endpoint_failure_summary(why), state.config.api_key) };
    }

    // Reached when both other brains were skipped, ran out of time or failed. The offline rules
    // always produce a reply.
    auto reply = offline_reply(input.text, input.pet_name, input.mood, input.energy);
    append_history(state, input.text, reply);
    return reply;
}

boost::asio::awaitable<Result<std::string>> chat_message(AppHandle app, std::string text)
{
    // Named first: g++ 12 destroys an aggregate built inside a co_await expression twice.
    ChatRoadOptions defaults;
    auto task = chat_message_with(app, std::move(text), std::move(defaults));
    co_return co_await std::move(task);
}

boost::asio::awaitable<Result<std::string>> chat_message_with(
    AppHandle app, std::string text, ChatRoadOptions options)
{
    // Either state can be missing while the program starts. The command then fails with a message
    // instead of waiting.
    auto pet = app.states ? app.states->try_get<petcore::AppState>() : nullptr;
    if (!pet)
        co_return Error("the program is still starting: the pet is not ready");
    auto brain = app.states->try_get<BrainState>();
    if (!brain)
        co_return Error("the program is still starting: the brain is not ready");

    ChatInput input;
    input.text = text;
    auto chat = pet->change([&](petcore::PetCore& core) {
        // Dozing is read before the chat is recorded, so woken reflects the pet as the chat found
        // it.
        input.woken = petcore::build_pet_view(core.pet).dozing;
        auto view = petcore::record_interaction(core, "chat");
        // Sent with the pet lock still held, so no later change of the pet overtakes it.
        petcore::emit_pet_state(app, view);
        return view;
    });
    input.pet_name = chat.result.name;
    input.mood = chat.result.mood;
    input.energy = chat.result.energy;

    auto* shell = app.shell;
    // Captures the shell pointer by value. With no shell, deltas are dropped.
    VisibleTextSink on_visible = [shell](const std::string& visible) {
        if (shell)
            platform::emit_event(*shell, platform::events::chat_delta, json::Ordered(visible));
    };

    // Awaited as a coroutine lock, so no thread blocks. The pet lock is already released at this
    // point.
    auto guard = co_await brain->mutex.lock();
    auto& state = *brain;
    // A copy taken before the reply, so a change to the failure can be detected afterwards.
    auto failure_before = state.endpoint_failure;
    // The job refers to this coroutine's locals; they stay alive because the offloaded call is
    // awaited before they go out of scope.
    auto job = [&state, &input, &on_visible, &options] {
        return generate_pet_reply(state, input, on_visible, options);
    };
    auto reply = co_await app.runtime->offload(std::move(job));
    bool failure_changed = state.endpoint_failure != failure_before;
    // Released before the event and the save wait, so the next chat can take the brain lock
    // meanwhile.
    guard.unlock();
    // The room's brain section shows the endpoint's last failure.
    if (failure_changed && shell)
        emit_brain_options_changed(*shell);
    // The reply says the chat counted: its save is on disk first (long since, as a rule). A
    // failed write keeps the chat in memory for the next save, as every page command does.
    (void)co_await chat.saved.written();
    co_return serialize_reply(reply);
}

}
