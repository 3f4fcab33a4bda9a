/*
 * Resolves the Codex folder: an absolute CODEX_HOME wins; otherwise it is .codex under the given
 * home.
 */
#include "agent_brain/codex_home.h"

#include <cstdlib>

namespace qm::agent_brain {

std::filesystem::path codex_folder(const std::filesystem::path& home)
{
    const char* codex_home = std::getenv("CODEX_HOME");
    // An empty or relative value fails the leading '/' test and falls through to the default.
    if (codex_home != nullptr && codex_home[0] == '/')
        return std::filesystem::path(codex_home);
    return home / ".codex";
}

}
