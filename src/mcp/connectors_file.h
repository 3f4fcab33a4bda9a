#pragma once

// Reading and replacing the configuration files of other programs (the agent clients), through
// support/files.h's writer. Such a file is never deleted first and never left half-written: the
// new text goes to a temporary sibling ("<name>.pet-new") with the original's permissions, is
// flushed, and is renamed over the original. A symbolic link is written through: its target is
// replaced and the link stays. A file that would not change is not written at all.
//
// Threads: any thread; blocking file work. Callers serialise edits with the connectors' lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

struct ClientFile {
    enum class State {
        Missing,
        Read,
        // Exists but cannot be read, or is not UTF-8 text: never overwritten.
        Unreadable,
    };
    State state { State::Missing };
    std::string text;
};

ClientFile read_client_file(const std::filesystem::path& path);

// The file a write lands in: the path itself, or the final target of a chain of links.
std::filesystem::path write_target(const std::filesystem::path& path);

enum class FileSecrecy {
    // A new file gets the usual permissions (0644 less the umask).
    Ordinary,
    // The text carries a token: a new file is readable by the user alone (0600), an existing
    // one loses its group and other permissions, and so does its backup.
    Secret,
};

// Replaces the file (through links) atomically, keeping the original's mode; creates it when
// missing. False when anything failed; the original is then unchanged.
bool replace_client_file(
    const std::filesystem::path& path, std::string_view text, FileSecrecy = FileSecrecy::Ordinary);

// As replace_client_file, after copying the original (when there is one) to "<name>.pet-backup"
// beside it, with the original's permissions but never wider than the new file's; a failed copy
// is ignored. When nothing changes, the backup keeps what the user had before.
bool write_config_with_backup(
    const std::filesystem::path& path, std::string_view text, FileSecrecy = FileSecrecy::Ordinary);

}
