/*
 * Converts the brain configuration to and from brain.json's text. Writing builds an
 * insertion-ordered JSON object, turns absent optionals into null, and adds the kept user endpoint
 * only when it is present. Reading starts from a default-initialized configuration and overwrites
 * only the keys it finds. The first decoding error is propagated through TRY, so a single bad
 * field rejects the whole text.
 */
#include "brain/brain_config.h"

#include "support/json.h"

namespace qm::brain {

using json::Ordered;

// Value-initialized, so every field takes the default written in BrainConfig.
BrainConfig default_brain_config() { return {}; }

std::string serialize_brain_config(const BrainConfig& config)
{
    Ordered object = Ordered::object();
    object["provider"] = config.provider;
    // An absent optional is written as null rather than left out, so each of the nine keys is
    // always present.
    object["preferred_agent"]
        = config.preferred_agent ? Ordered(*config.preferred_agent) : Ordered(nullptr);
    object["onboarding_done"] = config.onboarding_done;
    object["base_url"] = config.base_url;
    object["model"] = config.model;
    object["api_key"] = config.api_key;
    object["temperature"] = json::f32_value(config.temperature);
    object["ollama_native"]
        = config.ollama_native ? Ordered(*config.ollama_native) : Ordered(nullptr);
    object["think"] = config.think;
    if (const auto& kept = config.user_endpoint) {
        Ordered endpoint = Ordered::object();
        endpoint["base_url"] = kept->base_url;
        endpoint["model"] = kept->model;
        endpoint["ollama_native"]
            = kept->ollama_native ? Ordered(*kept->ollama_native) : Ordered(nullptr);
        object["user_endpoint"] = std::move(endpoint);
    }
    return json::write_pretty(object);
}

Result<BrainConfig> parse_brain_config(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    BrainConfig config;

    // The strict parser has already refused duplicate keys.
    auto field = [&](std::string_view key) -> const Ordered* {
        auto found = root.find(std::string(key));
        return found == root.end() ? nullptr : &*found;
    };
    // The path handed to the decoder for a top-level key, so that a decoding failure can say where
    // it happened.
    auto pointer = [](std::string_view key) { return json::child_pointer("", key); };
    auto text_field = [&](std::string_view key, std::string& into) -> Result<void> {
        if (auto* node = field(key))
            into = TRY(decoder.string(*node, pointer(key)));
        return ok();
    };
    auto bool_field = [&](std::string_view key, bool& into) -> Result<void> {
        if (auto* node = field(key))
            into = TRY(decoder.boolean(*node, pointer(key)));
        return ok();
    };

    TRY(text_field("provider", config.provider));
    // For the optional keys (preferred_agent, ollama_native and user_endpoint), an explicit null
    // is read as absent instead of as a type error.
    if (auto* node = field("preferred_agent"); node && !node->is_null())
        config.preferred_agent = TRY(decoder.string(*node, pointer("preferred_agent")));
    TRY(bool_field("onboarding_done", config.onboarding_done));
    TRY(text_field("base_url", config.base_url));
    TRY(text_field("model", config.model));
    TRY(text_field("api_key", config.api_key));
    if (auto* node = field("temperature"))
        config.temperature = TRY(decoder.f32(*node, pointer("temperature")));
    if (auto* node = field("ollama_native"); node && !node->is_null())
        config.ollama_native = TRY(decoder.boolean(*node, pointer("ollama_native")));
    TRY(bool_field("think", config.think));
    if (auto* node = field("user_endpoint"); node && !node->is_null()) {
        auto at = pointer("user_endpoint");
        TRY(decoder.expect_object(*node, at));
        // Keys missing inside user_endpoint fall back to the top-level defaults for base_url and
        // model, and to no API form. For example {"model":"m"} keeps the default base URL with
        // model "m".
        BrainConfig defaults;
        EndpointSetting kept { defaults.base_url, defaults.model, std::nullopt };
        auto inner = [&](std::string_view key) -> const Ordered* {
            auto found = node->find(std::string(key));
            return found == node->end() ? nullptr : &*found;
        };
        if (auto* value = inner("base_url"))
            kept.base_url = TRY(decoder.string(*value, json::child_pointer(at, "base_url")));
        if (auto* value = inner("model"))
            kept.model = TRY(decoder.string(*value, json::child_pointer(at, "model")));
        if (auto* value = inner("ollama_native"); value && !value->is_null())
            kept.ollama_native
                = TRY(decoder.boolean(*value, json::child_pointer(at, "ollama_native")));
        config.user_endpoint = std::move(kept);
    }
    return config;
}

}
