#pragma once

// Where the running program is installed. An updatable install is a folder (the install root)
// that holds one folder per installed version and a symbolic link "current" to the version in
// use; the program is "<root>/current/quillmoss" and its resources lie beside it. The start-at-
// login entry and a restart after an update both go through the stable link, never through a
// version folder.
//
// Threads: any thread; the calls look at the file system only.

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view current_link_name = "current";

struct InstallLayout {
    std::filesystem::path root;
    // The version folder that "current" points at and the running program lies in.
    std::filesystem::path version_dir;
    // The program's file name inside a version folder.
    std::string program_name;

    std::filesystem::path current_link() const { return root / std::string(current_link_name); }
    std::filesystem::path stable_program() const { return current_link() / program_name; }
};

// The running program's own file, with every symbolic link resolved (/proc/self/exe).
Result<std::filesystem::path> running_program();

// The layout around a program file that lies in "<root>/<version folder>/<name>" while
// "<root>/current" is a symbolic link to that version folder. Nothing for any other place (a
// build folder, a system package).
std::optional<InstallLayout> find_install_layout(const std::filesystem::path& program);

// What the start-at-login entry and a restart start: the stable link's program when the program
// is installed that way, else the program file itself.
std::filesystem::path program_to_start(const std::filesystem::path& program);

}
