#pragma once

// Where Codex keeps its own files: config.toml (which the connectors edit) and sessions/ (whose
// logs the usage scanner reads).
//
// Threads: any thread, no lock.

#include <filesystem>

namespace qm::agent_brain {

// $CODEX_HOME when it is set and absolute (a relative value is ignored, as Codex's own base
// directory rules say), else ~/.codex of the home folder the caller passes in.
std::filesystem::path codex_folder(const std::filesystem::path& home);

}
