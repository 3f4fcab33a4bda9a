/*
 * Fills in the build-time descriptions the shell is made from: the pet window, the updater
 * endpoints and key, the window operations pages may call, and the default icon. shell_config
 * gathers the other pieces into one ShellConfig. Each call builds fresh values.
 */
#include "app/app_config.h"

#include "app/build_settings.h"

namespace qm::app {

// Defined in another translation unit; default_window_icon returns a reference to it, so callers
// decide whether to copy.
extern const std::vector<std::uint8_t> default_icon_rgba;

const std::vector<std::uint8_t>& default_window_icon() { return default_icon_rgba; }

platform::WindowSpec pet_window_spec()
{
    platform::WindowSpec spec;
    spec.label = pet_window_label;
    spec.page = "index.html";
    spec.title = "Pet";
    spec.width = 360;
    spec.height = 250;
    spec.centered = false;
    spec.resizable = false;
    spec.maximizable = false;
    spec.minimizable = false;
    spec.closable = true;
    spec.focused = true;
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.accept_first_mouse = true;
    spec.shadow = false;
    spec.visibility = platform::Visibility::Shown;
    return spec;
}

UpdaterSettings updater_settings()
{
    UpdaterSettings settings;
    std::string host = build_settings::update_host;
    // Trailing slashes are stripped so the joined URL has exactly one: "h//" becomes "h", which
    // gives "h/pet/files/latest.json".
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    // An empty or all-slash host leaves endpoints empty, and that is how a build without an update
    // host turns update checks off.
    if (!host.empty())
        settings.endpoints.push_back(host + std::string(update_manifest_path));
    settings.pubkey = build_settings::update_pubkey;
    settings.windows_install_mode = "passive";
    return settings;
}

platform::PagePermissions page_permissions()
{
    using enum platform::WindowOperation;
    // Beyond the shell's read-only queries and events, these window operations.
    return {
        { std::string(pet_window_label), std::string(room_window_label) },
        { Close, Hide, Show, SetAlwaysOnTop, SetFocus, SetPosition, SetSize, StartDragging },
    };
}

platform::ShellConfig shell_config()
{
    platform::ShellConfig config;
    config.product_name = product_name;
    config.identifier = identifier;
    config.version = version;
    // Only the pet window is declared. The room window label appears in the permissions but not as
    // a declared window.
    config.windows = { pet_window_spec() };
    config.default_icon_rgba = default_window_icon();
    config.permissions = page_permissions();
    return config;
}

}
