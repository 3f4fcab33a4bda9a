#pragma once

// Start at login, as an XDG autostart entry for the current user: a desktop entry in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that starts the installed program
// with no arguments. The entry is the only record of the setting: every question reads it again,
// so a hand-edited or removed entry is seen at once.
//
// Threads: any thread; each call reads or writes the one file.

#include "platform/app_handle.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view autostart_entry_name = "quillmoss.desktop";

// The start-at-login service, registered as a managed state before the setup step.
class AutostartService {
public:
    // `autostart_folder` is nothing when no home folder could be found; every call then fails.
    AutostartService(
        std::optional<std::filesystem::path> autostart_folder, std::filesystem::path program);

    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), starting `program`.
    static AutostartService for_program(std::filesystem::path program);

    const std::filesystem::path& program() const { return m_program; }
    std::optional<std::filesystem::path> entry_path() const;

    // On when the entry exists, is not hidden (Hidden=true), is not switched off for GNOME
    // (X-GNOME-Autostart-enabled=false) and starts this program. An entry that cannot be read is
    // an error.
    Result<bool> is_enabled() const;
    // Writes the entry atomically, replacing one that was hidden or pointed elsewhere.
    Result<void> enable() const;
    // Removes the entry; an entry that is already gone is success.
    Result<void> disable() const;

private:
    std::optional<std::filesystem::path> m_folder;
    std::filesystem::path m_program;
};

// The desktop entry's text for a program.
std::string autostart_entry_text(const std::filesystem::path& program);
// One argument of an Exec line as the desktop-entry format wants it: quoted, with the quoting's
// and the value's own escapes, and "%" doubled.
std::string exec_argument(std::string_view argument);
// The program an entry's text starts (the first argument of its Exec line), if it has one.
std::optional<std::string> entry_program(std::string_view entry_text);

// Registers the service for the running program (through its stable link when installed so).
void install_autostart_service(const AppHandle&);

// The commands. get_autostart counts a failure to read as off; set_autostart ignores a failure
// to switch (the next get_autostart shows the truth) and then asks for a menu refresh.
bool autostart_enabled(const AppHandle&);
Result<std::string> get_autostart(const AppHandle&);
Result<void> set_autostart(const AppHandle&, bool on);

}
