/*
 * Maps client ids to display names and cleans peer-declared names. A fixed table covers five known
 * ids. Cleaning decodes UTF-8 one code point at a time, drops control and format characters, and
 * stops once enough characters are kept.
 */
#include "mcp/client_names.h"

#include "support/text.h"

#include <array>
#include <cstdint>
#include <utility>

namespace qm::mcp {

std::string client_name_for_id(std::string_view id)
{
    // Searched in order for an exact, case-sensitive match. An id not listed, the empty one
    // included, comes back as given.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> names { {
        { "codex", "Codex" },
        { "hermes", "Hermes" },
        { "openclaw", "OpenClaw" },
        { "claude-code", "Claude Code" },
        { "claude-desktop", "Claude 桌面" },
    } };
    for (const auto& [known, name] : names) {
        if (id == known)
            return std::string(name);
    }
    return std::string(id);
}

namespace {

// Unicode general categories Cc and Cf (Unicode 15).
bool is_control_or_format(std::uint32_t c)
{
    // C0 controls and DEL through the C1 block are tested directly, before the listed ranges,
    // whose bounds are both inclusive.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 20> format { {
        { 0x00AD, 0x00AD },
        { 0x0600, 0x0605 },
        { 0x061C, 0x061C },
        { 0x06DD, 0x06DD },
        { 0x070F, 0x070F },
        { 0x0890, 0x0891 },
        { 0x08E2, 0x08E2 },
        { 0x180E, 0x180E },
        { 0x200B, 0x200F },
        { 0x202A, 0x202E },
        { 0x2060, 0x2064 },
        { 0x2066, 0x206F },
        { 0xFEFF, 0xFEFF },
        { 0xFFF9, 0xFFFB },
        { 0x110BD, 0x110BD },
        { 0x110CD, 0x110CD },
        { 0x13430, 0x1343F },
        { 0x1BCA0, 0x1BCA3 },
        { 0x1D173, 0x1D17A },
        { 0xE0001, 0xE007F },
    } };
    for (const auto& [first, last] : format) {
        if (c >= first && c <= last)
            return true;
    }
    return false;
}

}

std::string clean_client_name(std::string_view declared)
{
    std::string valid = text::to_valid_utf8(declared);
    std::string kept;
    std::size_t chars = 0;
    // Only kept characters count toward max_client_name_chars, so a removed character uses none of
    // the allowance. For example, 70 letters keep the first 64.
    for (std::size_t i = 0; i < valid.size() && chars < max_client_name_chars;) {
        auto lead = static_cast<unsigned char>(valid[i]);
        // The lead byte gives the sequence length and its payload bits. For é, bytes C3 A9: length
        // 2, C3 & 1F = 3, then (3 << 6) | 29 = E9. Continuation bytes are read without bounds
        // checks, so this depends on to_valid_utf8 returning well-formed UTF-8.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        if (!is_control_or_format(c)) {
            kept.append(valid, i, length);
            ++chars;
        }
        i += length;
    }
    return kept;
}

}
