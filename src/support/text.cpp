/*
 * UTF-8 helpers built on decode_one, which accepts a single well-formed sequence and rejects
 * everything else. step advances by one scalar value or one invalid byte, so truncate_chars and
 * count_chars agree on what a character is. trim decodes inward from both ends and stops at the
 * first sequence that is invalid or not white space. to_valid_utf8 copies valid sequences and
 * replaces each invalid byte separately.
 */
#include "support/text.h"

#include <cstdint>
#include <optional>

namespace qm::text {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One UTF-8 sequence at the start of `text`, or nothing when it is not well formed.
std::optional<Decoded> decode_one(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[0] unchecked: every caller passes a non-empty text.
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return Decoded { lead, 1 };
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    // For example, lead 0xC3 gives length 2 and payload 0x03; with a following 0xA9 the loop makes
    // (0x03 << 6) | 0x29 = 0xE9. A continuation byte (0x80..0xBF) or a byte from 0xF8 up as lead
    // is rejected.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms (C0 80 decodes to 0, below 0x80). The upper bound rejects
    // F4 90 80 80, which decodes to 0x110000, and the middle test rejects UTF-16 surrogates.
    if (code_point < minimum || code_point > 0x10FFFF
        || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return std::nullopt;
    return Decoded { code_point, length };
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // Covers U+2000 through U+200A without listing each one.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the scalar value (or single invalid byte) at the start of a non-empty text.
std::size_t step(std::string_view text)
{
    auto decoded = decode_one(text);
    return decoded ? decoded->length : 1;
}

}

std::string truncate_chars(std::string_view text, std::size_t n)
{
    std::size_t offset = 0;
    // n = 0 yields an empty string; for C3 A9 with n = 1, one step moves the offset to 2.
    for (std::size_t taken = 0; taken < n && offset < text.size(); ++taken)
        offset += step(text.substr(offset));
    return std::string(text.substr(0, offset));
}

std::string_view without_split_end(std::string_view text)
{
    auto continues
        = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // A character starts at most three bytes before the end.
    std::size_t start = text.size();
    // Steps back over at most three trailing continuation bytes. For a text ending E2 82, start
    // stops one byte before the end because E2 is no continuation byte.
    while (start > 0 && text.size() - start < 3 && continues(start - 1))
        --start;
    // Either the text is empty or it holds only continuation bytes, with no lead byte to judge by.
    if (start == 0)
        return text;
    auto lead = static_cast<unsigned char>(text[start - 1]);
    // The length comes from the lead byte alone. In the E2 82 example, length 3 runs one byte past
    // the end, so both bytes are cut. A text ending E2 82 AC fits exactly and is kept. A lone
    // trailing C3 (start equal to size) is cut as well.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start - 1 + length > text.size() ? text.substr(0, start - 1) : text;
}

std::size_t count_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        offset += step(text.substr(offset));
    return count;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_one(text);
        if (!decoded || !is_white_space(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        // Walk back to the start of the last sequence.
        std::size_t start = text.size() - 1;
        // The search looks back at most three bytes. If the sequence found is invalid or stops
        // short of the end, trailing invalid bytes stay and trimming ends there.
        while (start > 0 && text.size() - start < 4
            && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode_one(text.substr(start));
        if (!decoded || start + decoded->length != text.size()
            || !is_white_space(decoded->code_point))
            break;
        text.remove_suffix(decoded->length);
    }
    return text;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto decoded = decode_one(bytes);
        if (decoded) {
            out.append(bytes.substr(0, decoded->length));
            bytes.remove_prefix(decoded->length);
        } else {
            // U+FFFD encoded in UTF-8. Each invalid byte gets its own replacement, so a cut-off E2
            // 82 becomes two replacements.
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        }
    }
    return out;
}

}
