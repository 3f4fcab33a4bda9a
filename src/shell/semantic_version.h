#pragma once

// Semantic versions ("1.2.3", "1.2.3-beta.2+build.5") and their order, as the updater compares
// the manifest's version with the running one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    // Dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> prerelease;
};

// Nothing for a text that is not a semantic version. One leading "v" is allowed; build metadata
// after "+" is checked and then ignored.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as a is older than, as old as, or newer than b. A pre-release comes
// before its release; numeric identifiers compare as numbers and before alphanumeric ones.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}
