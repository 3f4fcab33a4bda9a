/*
 * Finds the running executable and, when it sits in a version folder that the "current" link
 * points at, swaps in the path through that link. Every check resolves symbolic links first.
 */
#include "shell/install_layout.h"

#include <cerrno>
#include <cstring>

namespace qm::shell {

namespace fs = std::filesystem;

Result<fs::path> running_program()
{
    std::error_code error;
    // The kernel's link to this process's executable; reading it fails where /proc is unavailable.
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return Error("cannot find the running program: " + error.message());
    return path;
}

std::optional<InstallLayout> find_install_layout(const fs::path& program)
{
    std::error_code error;
    auto resolved = fs::canonical(program, error);
    if (error)
        return std::nullopt;
    auto version_dir = resolved.parent_path();
    auto root = version_dir.parent_path();
    // For a program directly in "/", the parent of "/" is "/" itself, so there is no version
    // folder to find.
    if (version_dir == root)
        return std::nullopt;
    auto link = root / std::string(current_link_name);
    // symlink_status does not follow the link, so a real folder named "current" does not count.
    if (!fs::is_symlink(fs::symlink_status(link, error)))
        return std::nullopt;
    auto target = fs::canonical(link, error);
    // The link must resolve to exactly the folder the program runs from: /i/v2/prog with current
    // -> v2 gives /i/current/prog, while a program still running from v1 gets nothing.
    if (error || target != version_dir)
        return std::nullopt;
    return InstallLayout { root, version_dir, resolved.filename().string() };
}

fs::path program_to_start(const fs::path& program)
{
    if (auto layout = find_install_layout(program))
        return layout->stable_program();
    return program;
}

}
