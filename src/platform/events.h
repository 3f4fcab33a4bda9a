#pragma once

// Events to the pages and the pet command that makes the pet speak, emote, act or show a
// notification or a task's progress.
//
// Threads: any thread, also while holding a state's lock: sending serialises the payload once and
// queues it; it never waits for the main thread.

#include "platform/shell.h"
#include "support/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// The names of every event the native side sends.
namespace events {
inline constexpr std::string_view pet_state = "pet-state";
inline constexpr std::string_view pbp_command = "pbp-command";
inline constexpr std::string_view ui_config = "ui-config";
inline constexpr std::string_view bring_pet_back = "bring-pet-back";
inline constexpr std::string_view think_changed = "think-changed";
inline constexpr std::string_view model_changed = "model-changed";
inline constexpr std::string_view local_brain_progress = "local-brain-progress";
inline constexpr std::string_view open_chat = "open-chat";
inline constexpr std::string_view brain_options_changed = "brain-options-changed";
inline constexpr std::string_view usage_changed = "usage-changed";
inline constexpr std::string_view agent_request = "agent-request";
inline constexpr std::string_view skin_changed = "skin-changed";
inline constexpr std::string_view chat_delta = "chat-delta";
inline constexpr std::string_view cursor_moved = "cursor-moved";
}

// Serialises the payload once (compact) and sends it to every page.
void emit_event(Shell&, std::string_view name, const json::Ordered& payload);
void emit_event(Shell&, std::string_view name, const json::Sorted& payload);

// Who is speaking through a pet command: the program's own lines carry `local` true, an agent's
// never carry the key.
enum class Speaker {
    Program,
    Agent,
};

// Builders of `PbpCommand` objects (free-form, keys sorted). Optional fields that are not given
// are written as null, as the pages expect them present.
namespace pbp {
// `emotion` is null when an agent gave none.
json::Sorted say(std::string_view text, std::optional<std::string_view> emotion, Speaker);
json::Sorted emote(std::string_view emotion, double intensity);
json::Sorted act(std::string_view action);
json::Sorted notify(
    std::string_view title, std::optional<std::string_view> body, std::string_view level);
json::Sorted task_progress(std::string_view task_id, std::optional<std::string_view> title,
    std::string_view status, std::optional<double> progress,
    std::optional<std::string_view> detail);
}

// Sends "pbp-command" with the payload unchanged.
void emit_pet_command(Shell&, const json::Sorted& payload);

// The program's own line: {"emotion", "local": true, "text", "type": "say"}. A failure to send is
// not the sender's concern.
void say_line(Shell&, std::string_view text, std::string_view emotion);

}
