#pragma once

// The user's display preferences for the pet (ui.json) and the commands that read and change them.

#include "platform/app_handle.h"
#include "support/guarded.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view ui_config_file_name = "ui.json";

struct UiConfig {
    float scale { 1.0f };
    float opacity { 1.0f };
    bool always_on_top { true };
    std::uint64_t token_warn { 500000 };
    bool operator==(const UiConfig&) const = default;
};

// The managed display preferences. The lock is held only to read or change the configuration;
// files and events happen after it is released.
struct UiState {
    UiState(UiConfig initial, std::filesystem::path data_folder)
        : config(initial)
        , data_folder(std::move(data_folder))
    {
    }

    Guarded<UiConfig> config;
    // Where ui.json is saved; fixed for the life of the process.
    const std::filesystem::path data_folder;

    UiConfig snapshot() const
    {
        return config.with_locked([](const UiConfig& current) { return current; });
    }
};

// ui.json from the data folder. A missing, unreadable or malformed file yields all defaults;
// values are taken as they are, not clamped.
UiConfig read_ui_config(const std::filesystem::path& data_folder);
// Parses the text of ui.json: an object by key or an array by position, strictly.
Result<UiConfig> parse_ui_config(std::string_view text);

// Replaces ui.json (two-space pretty JSON, no trailing newline), first moving aside a ui.json
// that cannot be read. Failures are ignored: the preferences still hold in memory.
void save_ui_config(const std::filesystem::path& data_folder, const UiConfig&);

// The compact JSON object used as command answer and event payload.
std::string serialize_ui_config(const UiConfig&);

// Reads ui.json and registers the UiState.
void register_ui_state(const AppHandle&, const std::filesystem::path& data_folder);

// Page commands. Each answers with JSON text. Any thread; they need the UiState registered.
Result<std::string> get_ui_config(const AppHandle&);
// Clamps scale to 0.6..1.8 and opacity to 0.3..1.0, keeps token_warn, saves, and sends
// "ui-config" when the window "pet" exists.
Result<std::string> set_ui_config(const AppHandle&, float scale, float opacity, bool always_on_top);
Result<std::string> set_token_warn(const AppHandle&, std::uint64_t value);

}
