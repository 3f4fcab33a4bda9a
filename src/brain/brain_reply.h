#pragma once

// What a brain answers, and the text functions that turn a model's output into it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::brain {

struct BrainReply {
    std::optional<std::string> say;
    // "idle", "happy", "sad", "excited", "thinking", "sleepy" or "alert".
    std::optional<std::string> emotion;
    // At most two of "wave", "jump", "celebrate", "look_around", "sleep", "wake".
    std::optional<std::vector<std::string>> actions;
    // Facts to keep as long-term memories.
    std::optional<std::vector<std::string>> memory;

    bool operator==(const BrainReply&) const = default;
};

// What a reply may say: a few sentences fill the pet's bubble, and the history that goes out with
// every request stays small. A longer reply is cut and says so.
inline constexpr std::size_t reply_say_limit = 500;
inline constexpr std::string_view reply_cut_note = "……（太长啦，后面的先不说了）";
// What is read of a brain's raw answer, thinking and metadata included; reading stops past it.
inline constexpr std::size_t reply_read_limit = 64 << 10;

// The say cut to reply_say_limit characters with reply_cut_note after it, when it is longer or
// when the answer it came from was cut short (`answer_cut`). An absent say stays absent.
BrainReply shorten_reply(BrainReply, bool answer_cut);

// {"say":…,"emotion":…,"actions":…,"memory":…}, compact, null for an absent field.
std::string serialize_reply(const BrainReply&);

// Removes closed <think>…</think> sections; an unclosed <think> hides the rest.
std::string strip_think_blocks(std::string_view text);

// The part of a possibly unfinished model output that the pet may already show.
std::string visible_reply_text(std::string_view text);
// The same for a reply still arriving: a marker that the next chunk may complete ("<thi" of
// "<think>", "``" of a code fence) is held back, so the bubble never shows half of one.
std::string visible_stream_text(std::string_view text);

// The reply in a model's whole output (spoken text, then a metadata object), normalised.
BrainReply parse_reply_metadata(std::string_view text);

// Applies the emotion and action whitelists.
BrainReply normalize_reply(BrainReply);

// For the local model server's replies: drops an echo of the user and a turn label.
std::string clean_reply_text(std::string_view say, std::string_view user_text);

}
