#pragma once

// The chat road: a line from the chat bar counts as an interaction of the pet, then the brains
// are asked in a fixed order until one answers: the installed agent programs, the model
// endpoint, and the offline rules, which always answer. A brain that just failed is skipped
// for a while (agent programs 30 s, the endpoint 120 s).

#include "agent_brain/agent_brain.h"
#include "agent_brain/agent_detection.h"
#include "brain/brain_reply.h"
#include "brain/chat_input.h"
#include "brain/endpoint_client.h"
#include "platform/app_handle.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::brain {

struct BrainState;

inline constexpr std::uint64_t agent_retry_seconds = 30;
inline constexpr std::uint64_t endpoint_retry_seconds = 120;

// The program runs with the defaults; tests shorten the limits and move the detection places.
struct ChatRoadOptions {
    // Nothing: the default places of the brain state's home folder.
    std::optional<agent_brain::DetectionPlaces> places;
    // The whole message's time, counted from its start: the agent programs share it (one that
    // hangs leaves the next only what is left), and the endpoint gets what is left of it, at most
    // endpoint_limit. A brain whose turn comes after it ran out is not asked.
    std::chrono::milliseconds chat_deadline { agent_brain::agent_reply_deadline };
    std::chrono::milliseconds endpoint_limit { endpoint_request_limit };
};

// Always produces a reply, and stores it in the history. Blocking (programs, HTTP, files): run
// it on the blocking pool with the brain lock held for the whole call. Failures of a brain are
// reported as one line on standard error and answered by the next brain.
BrainReply generate_pet_reply(
    BrainState&, const ChatInput&, const VisibleTextSink& on_visible, const ChatRoadOptions& = {});

// The page command `chat_message`: the reply as {"say","emotion","actions","memory"}. The
// pet lock is taken and released before the brain lock is awaited (no thread waits for it); the
// "pet-state" of the chat goes out while the pet lock is held, "chat-delta" events while the
// brain lock is.
boost::asio::awaitable<Result<std::string>> chat_message(AppHandle app, std::string text);
// The same with other limits and places (tests). It has a name of its own so that the command
// table can take `chat_message` as a plain function.
boost::asio::awaitable<Result<std::string>> chat_message_with(
    AppHandle app, std::string text, ChatRoadOptions);

}
