/*
 * Parses semantic version text and orders two versions. parse_semantic_version strips one "v",
 * checks and drops any build metadata, and collects the pre-release identifiers. It then needs
 * exactly three numeric core parts. compare_versions orders by major, minor and patch, then by the
 * pre-release rules. The digit test is shared with parsing to tell numeric identifiers apart.
 */
#include "shell/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace qm::shell {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits only, no leading zero (but "0" itself).
std::optional<std::uint64_t> number(std::string_view text)
{
    // "0" gives 0 and "01" gives nothing. from_chars fails past 2^64 − 1, so
    // "18446744073709551616" also gives nothing.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Always returns at least one part, and empty parts are kept: "1..2" gives {"1", "", "2"}, ""
// gives {""}. Callers reject the empty ones.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Non-empty, ASCII letters, digits and '-' only.
bool valid_identifier(std::string_view part)
{
    return !part.empty() && std::ranges::all_of(part, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || c == '-';
    });
}

}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    if (text.starts_with('v'))
        text.remove_prefix(1);
    // '+' is handled before '-', so in "1.2.3+b-1" the dash belongs to the metadata, and the text
    // left is "1.2.3".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!valid_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // Digit-only identifiers follow the number rule, so "01" is refused, while "0a" is
            // allowed as alphanumeric.
            if (!valid_identifier(part) || (all_digits(part) && !number(part)))
                return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b)
{
    auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = order(a.major, b.major))
        return c;
    if (int c = order(a.minor, b.minor))
        return c;
    if (int c = order(a.patch, b.patch))
        return c;
    // A release (empty list) is newer. 1.0.0 against 1.0.0-beta gives order(true, false) = 1, and
    // two releases give 0.
    if (a.prerelease.empty() || b.prerelease.empty())
        return order(a.prerelease.empty(), b.prerelease.empty());
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        bool x_number = all_digits(x);
        bool y_number = all_digits(y);
        int c = 0;
        // Parsed numeric identifiers have no leading zeros, so a longer one is larger. "10"
        // against "9" gives 1 by length alone, with no conversion that could overflow.
        if (x_number && y_number)
            c = order(x.size(), y.size()) ? order(x.size(), y.size()) : order(x, y);
        else if (x_number != y_number)
            c = x_number ? -1 : 1;
        else
            c = order(x, y);
        if (c)
            return c;
    }
    // With all shared identifiers equal, the longer list is newer: "alpha" < "alpha.1".
    return order(a.prerelease.size(), b.prerelease.size());
}

}
