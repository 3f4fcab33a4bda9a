#pragma once

// The fixed description of the program: identity, the declared window, icons, update settings
// and what the pages may do with their windows. Decided when the program is built.

#include "platform/shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

inline constexpr std::string_view product_name = "Quillmoss";
inline constexpr std::string_view version = "0.6.3";
inline constexpr std::string_view identifier = "com.quillmoss.desktop";
inline constexpr std::string_view package_name = "quillmoss";
inline constexpr std::string_view package_description = "Quillmoss";
inline constexpr std::string_view pet_window_label = "pet";
inline constexpr std::string_view room_window_label = "settings";
inline constexpr std::string_view update_manifest_path = "/pet/files/latest.json";

struct UpdaterSettings {
    // Empty when the build has no update host: the program then never checks for updates.
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

// The 32 x 32 RGBA default window icon (4096 bytes), drawn from icons/32x32.png.
const std::vector<std::uint8_t>& default_window_icon();

platform::WindowSpec pet_window_spec();
UpdaterSettings updater_settings();
platform::PagePermissions page_permissions();

// Everything above, as the shell is built from it.
platform::ShellConfig shell_config();

}
