#pragma once

// One update run, start to end: fetch the manifest, compare versions, check that this install
// may be updated, download the release archive, verify its minisign signature, unpack it into a
// new version folder and switch the install's "current" link to it with a rename. Nothing of the
// running program's install changes unless every step before the switch succeeded; a failure
// removes what the run had made.
//
// Threads: run_update blocks (network, files, a child process): call it on the blocking pool.

#include "shell/install_layout.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

inline constexpr std::string_view update_target = "linux-x86_64";

struct UpdateSettings {
    // The manifest's URL; none when the build has no update host.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public key file.
    std::string pubkey;
    std::string current_version;
    // The running program's install; nothing when it does not lie in an updatable install.
    std::optional<InstallLayout> install;
    // The running program's file, for the package-manager check and the messages.
    std::filesystem::path program;
};

struct ManifestRelease {
    std::string version;
    std::string url;
    // The whole minisign signature file, as text.
    std::string signature;
};

// The manifest's offer for `target`. Errors say what is missing or malformed.
Result<ManifestRelease> parse_manifest(std::string_view text, std::string_view target);

// Unpacks a tar archive (optionally compressed) into `destination`, which must exist, by
// support/archive.h's rules; the reasons in English, for the updater's log line.
Result<void> extract_release_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

// Why this install cannot be updated, or nothing when it can.
std::optional<std::string> not_updatable_reason(const UpdateSettings&);

// The version a release's signature was made for: the trusted comment reads "quillmoss
// <version>" (more words may follow). Nothing when it names no version.
std::optional<std::string> signed_release_version(std::string_view trusted_comment);

// The installed version, nothing when there is no newer one, or the reason it failed. A release
// is installed only when its signature names the version the manifest offers: an older signed
// release offered under a newer version is refused.
Result<std::optional<std::string>> run_update(const UpdateSettings&);

// Points "current" back at the running version's folder (in one rename), for when the version
// just installed cannot be started.
Result<void> restore_running_version(const InstallLayout&);

}
