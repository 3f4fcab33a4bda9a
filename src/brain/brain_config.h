#pragma once

// The brain's settings and brain.json.

#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::brain {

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

    bool operator==(const BrainConfig&) const = default;
};

BrainConfig default_brain_config();

// brain.json's text: the nine keys in order, two-space indent, no final line break. The key is
// written as given; save_brain_config passes "".
std::string serialize_brain_config(const BrainConfig&);

// Missing keys take their defaults and unknown keys are ignored; duplicates, wrong types, null
// for a non-null field and anything but an object make the whole text unreadable.
Result<BrainConfig> parse_brain_config(std::string_view text);

}
