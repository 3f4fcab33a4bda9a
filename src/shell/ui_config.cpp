#include "shell/ui_config.h"

#include "shell/window_commands.h"
#include "support/files.h"
#include "support/json.h"

#include <cfloat>
#include <cmath>
#include <memory>

namespace qm::shell {

namespace {

constexpr float scale_min = 0.6f;
constexpr float scale_max = 1.8f;
constexpr float opacity_min = 0.3f;
constexpr float opacity_max = 1.0f;

// NaN cannot come from JSON, but if it ever did it would take the lower bound.
float limited(float value, float low, float high)
{
    if (!(value >= low))
        return low;
    return value > high ? high : value;
}

// Past the float range a number reads as infinity, which would reach the page as null and be
// saved as null, leaving ui.json unreadable: it stops at the largest float, as in petstate.json.
// Values within the range are used as they are (the page keeps scale and opacity in bounds).
float finite(float value)
{
    if (std::isinf(value))
        return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    return value;
}

json::Ordered to_json(const UiConfig& config)
{
    json::Ordered object = json::Ordered::object();
    object["scale"] = json::f32_value(config.scale);
    object["opacity"] = json::f32_value(config.opacity);
    object["always_on_top"] = config.always_on_top;
    object["token_warn"] = config.token_warn;
    return object;
}

// One field by its index in declaration order.
Result<void> decode_field(const json::Decoder& decoder, const json::Ordered& node,
    std::string_view pointer, std::size_t index, UiConfig& config)
{
    switch (index) {
    case 0:
        config.scale = finite(TRY(decoder.f32(node, pointer)));
        break;
    case 1:
        config.opacity = finite(TRY(decoder.f32(node, pointer)));
        break;
    case 2:
        config.always_on_top = TRY(decoder.boolean(node, pointer));
        break;
    case 3:
        config.token_warn = TRY(decoder.u64(node, pointer));
        break;
    }
    return ok();
}

constexpr std::string_view field_names[] = { "scale", "opacity", "always_on_top", "token_warn" };

}

Result<UiConfig> parse_ui_config(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    auto& root = document.root();
    UiConfig config;
    if (root.is_object()) {
        // The strict parser has already refused duplicate keys.
        for (std::size_t index = 0; index < std::size(field_names); ++index) {
            auto found = root.find(std::string(field_names[index]));
            if (found == root.end())
                continue;
            TRY(decode_field(
                decoder, *found, json::child_pointer("", field_names[index]), index, config));
        }
        return config;
    }
    if (root.is_array()) {
        if (root.size() > std::size(field_names))
            return decoder.at(root, "", "expected at most four elements");
        for (std::size_t index = 0; index < root.size(); ++index)
            TRY(decode_field(decoder, root[index], json::child_pointer("", index), index, config));
        return config;
    }
    return decoder.mismatch(root, "", "an object or an array");
}

UiConfig read_ui_config(const std::filesystem::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / ui_config_file_name);
    if (text.is_error() || !text.value())
        return {};
    auto config = parse_ui_config(*text.value());
    return config.is_error() ? UiConfig {} : config.value();
}

void save_ui_config(const std::filesystem::path& data_folder, const UiConfig& config)
{
    if (data_folder.empty())
        return;
    // An unreadable ui.json gave the defaults at start; it is kept aside, not written over.
    (void)files::write_keeping_unreadable(data_folder / ui_config_file_name,
        json::write_pretty(to_json(config)),
        [](std::string_view text) { return !parse_ui_config(text).is_error(); });
}

std::string serialize_ui_config(const UiConfig& config)
{
    return json::write_compact(to_json(config));
}

void register_ui_state(const AppHandle& app, const std::filesystem::path& data_folder)
{
    app.states->manage(std::make_shared<UiState>(read_ui_config(data_folder), data_folder));
}

Result<std::string> get_ui_config(const AppHandle& app)
{
    return serialize_ui_config(app.state<UiState>().snapshot());
}

Result<std::string> set_ui_config(
    const AppHandle& app, float scale, float opacity, bool always_on_top)
{
    auto& state = app.state<UiState>();
    UiConfig copy = state.config.with_locked([&](UiConfig& config) {
        config.scale = limited(scale, scale_min, scale_max);
        config.opacity = limited(opacity, opacity_min, opacity_max);
        config.always_on_top = always_on_top;
        return config;
    });
    save_ui_config(state.data_folder, copy);
    if (app.shell->window(pet_window_label))
        app.shell->emit("ui-config", serialize_ui_config(copy));
    return std::string("null");
}

Result<std::string> set_token_warn(const AppHandle& app, std::uint64_t value)
{
    auto& state = app.state<UiState>();
    UiConfig copy = state.config.with_locked([&](UiConfig& config) {
        config.token_warn = value;
        return config;
    });
    save_ui_config(state.data_folder, copy);
    return std::string("null");
}

}
