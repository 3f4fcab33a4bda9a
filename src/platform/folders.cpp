/*
 * Finds the user's home and data folders by the XDG base-directory rules. It looks at the
 * environment first, and for the home folder falls back to the user database.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {

namespace fs = std::filesystem;

Result<fs::path> home_folder()
{
    // An empty HOME is treated as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home);

    // sysconf returns -1 when it has no suggestion; the buffer then falls back to 16384 bytes.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with `found` null when the account has no entry, so both must be
    // checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0
        && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return Error("No home directory found: HOME is not set and the user database has no home for "
                 "this account");
}

Result<fs::path> data_folder(std::string_view identifier)
{
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (const char* data_home = std::getenv("XDG_DATA_HOME");
        data_home != nullptr && *data_home == '/')
        return fs::path(data_home) / identifier;
    // `TRY` passes on the home folder's error unchanged.
    auto home = TRY(home_folder());
    return home / ".local" / "share" / identifier;
}

}
