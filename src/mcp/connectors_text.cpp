/*
 * Implements the byte arithmetic the TOML and YAML editors share: quoting strings, turning parser
 * line and column positions into byte offsets, and splicing replacement text into the original.
 * TextLines records every line start once, when it is built, so later lookups are binary searches.
 * It keeps a view, so the text must outlive it.
 */
#include "mcp/connectors_text.h"

#include <algorithm>

namespace qm::mcp {

std::string quoted_text(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Only quote and backslash are escaped; any other byte, control characters included, is
        // copied as it is.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

TextLines::TextLines(std::string_view text)
    : m_text(text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        m_bom = 3;
    // The first line starts after a byte order mark, so a parser's column 1 lands on the first
    // real byte.
    m_starts.push_back(m_bom);
    for (std::size_t i = m_bom; i < text.size(); ++i) {
        if (text[i] == '\n')
            m_starts.push_back(i + 1);
    }
    auto first_end = text.find('\n');
    // Only the first line decides, so a file with mixed endings gets its first line's ending for
    // inserted lines.
    if (first_end != std::string_view::npos && first_end > 0 && text[first_end - 1] == '\r')
        m_newline = "\r\n";
}

std::size_t TextLines::line_start(std::size_t offset) const
{
    // upper_bound finds the first start beyond offset, and the start before it holds the offset:
    // with starts {0, 4, 9} and offset 5 this gives 4.
    auto after = std::upper_bound(m_starts.begin(), m_starts.end(), offset);
    return after == m_starts.begin() ? 0 : *(after - 1);
}

std::size_t TextLines::next_line(std::size_t offset) const
{
    auto after = std::upper_bound(m_starts.begin(), m_starts.end(), offset);
    // With starts {0, 4, 9}, offset 5 gives 9, and any offset on the last line gives the text's
    // size.
    return after == m_starts.end() ? m_text.size() : *after;
}

bool TextLines::blank_line(std::size_t offset) const
{
    auto line = m_text.substr(line_start(offset), next_line(offset) - line_start(offset));
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::size_t TextLines::offset_of(std::size_t line, std::size_t column) const
{
    // A line outside the text maps to the text's end.
    if (line == 0 || line > m_starts.size())
        return m_text.size();
    std::size_t offset = m_starts[line - 1];
    std::size_t end = line < m_starts.size() ? m_starts[line] : m_text.size();
    // Column 1 is the line's start; each further column steps over one whole UTF-8 code point, and
    // the walk stops at the line's end.
    for (std::size_t seen = 1; seen < column && offset < end; ++seen) {
        // Past the lead byte, then over its continuation bytes.
        ++offset;
        while (offset < end && (static_cast<unsigned char>(m_text[offset]) & 0xC0) == 0x80)
            ++offset;
    }
    return std::min(offset, end);
}

std::string apply_changes(std::string_view text, std::vector<TextChange> changes)
{
    // Sorting by begin lets callers list changes in any order while the untouched bytes between
    // them are still copied in text order.
    std::sort(changes.begin(), changes.end(),
        [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t position = 0;
    for (const auto& change : changes) {
        out.append(text.substr(position, change.begin - position));
        out.append(change.text);
        // The bytes in [begin, end) are skipped, and the next copy resumes at end.
        position = change.end;
    }
    out.append(text.substr(position));
    return out;
}

}
