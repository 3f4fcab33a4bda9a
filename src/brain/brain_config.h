#pragma once

// The brain's settings and brain.json.

#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::brain {

// An endpoint as the user set it: where it is, the model chosen there and its API form.
struct EndpointSetting {
    std::string base_url;
    std::string model;
    std::optional<bool> ollama_native;

    bool operator==(const EndpointSetting&) const = default;
};

struct BrainConfig {
    // "auto", "agent", "endpoint", "local" or "offline"; any other text behaves like "auto".
    std::string provider { "auto" };
    // "codex", "claude-code" or "hermes": the agent program tried first.
    std::optional<std::string> preferred_agent;
    bool onboarding_done { false };
    std::string base_url { "http://127.0.0.1:11434/v1" };
    std::string model { "qwen3.6:35b-a3b" };
    // The real key in memory; brain.json always says "" and the credential store holds it.
    std::string api_key;
    float temperature { 0.7f };
    // Null: native exactly when base_url contains "11434".
    std::optional<bool> ollama_native;
    bool think { false };
    // The user's endpoint while the local brain has taken base_url, model and ollama_native over,
    // so that choosing one of its models returns to it. Absent otherwise.
    std::optional<EndpointSetting> user_endpoint;

    bool operator==(const BrainConfig&) const = default;
};

BrainConfig default_brain_config();

// brain.json's text: the nine keys in order, then "user_endpoint" only when it is set (so a file
// without it reads as before, and older versions skip it as an unknown key), two-space indent, no
// final line break. The key is written as given; save_brain_config passes "".
std::string serialize_brain_config(const BrainConfig&);

// Missing keys take their defaults and unknown keys are ignored; duplicates, wrong types, null
// for a non-null field and anything but an object make the whole text unreadable. Inside
// "user_endpoint" (an object or null) the same holds, a missing key taking brain.json's default.
Result<BrainConfig> parse_brain_config(std::string_view text);

}
