#pragma once

// What an edit of a client's configuration text came to, and the text arithmetic the TOML and
// YAML editors share. The editors find the entry with the format's own parser, change only the
// bytes of the entry (everything else, comments and order included, stays as the user wrote it)
// and parse the result again: an edit that would change anything else is never returned.
//
// Threads: any thread; pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

enum class EntryEdit {
    // No entry of ours before: the new text has it (over a "pet" entry that was not ours, for
    // the formats whose "pet" the pet owns).
    Added,
    // Our entry for another port or token: replaced whole, so no stale token stays behind.
    Replaced,
    // Our entry from an older version, which named no client: replaced whole.
    Upgraded,
    // Already in place; the text needs no change (a JSON text may still come out reformatted).
    Current,
    // An entry of the user's own names the pet but not this endpoint: theirs, left alone.
    Theirs,
    // The text does not parse: never written.
    Invalid,
    // It parses, but the entry cannot be put in safely (another kind of value where the entry
    // goes, or the edited text would not read back as the same settings): never written.
    Unplaceable,
};

struct ConfigEdit {
    EntryEdit outcome { EntryEdit::Unplaceable };
    // The new text, when it is to be written.
    std::optional<std::string> text;
    // Why it was left alone, for the log: where the parser stopped, never the file's contents.
    std::string reason;
};

// What tells the pet's entry apart from others.
struct EntryMarks {
    // The URL the entry must name now.
    std::string url;
    // "client=codex": in any entry the pet wrote for this client.
    std::string marker;
    // What entries of older versions point at.
    std::string legacy_url;
    // "Bearer <token>"; empty without a token.
    std::string bearer;
};

// The text in double quotes, as a TOML basic string or a YAML double-quoted scalar, which escape
// alike for the visible ASCII written here.
std::string quoted_text(std::string_view);

// Line and offset arithmetic over one text. Offsets are bytes.
class TextLines {
public:
    explicit TextLines(std::string_view text);

    std::string_view text() const { return m_text; }
    std::size_t size() const { return m_text.size(); }
    // Bytes of a byte order mark at the start, which the parsers do not count.
    std::size_t bom() const { return m_bom; }
    // "\r\n" when the text's first line ends so, else "\n": what inserted lines end with.
    std::string_view newline() const { return m_newline; }

    std::size_t line_start(std::size_t offset) const;
    // The start of the line after the one holding `offset`; the text's size on its last line.
    std::size_t next_line(std::size_t offset) const;
    // Whether the line holding `offset` ends with a line feed.
    bool ends_with_newline(std::size_t offset) const
    {
        return next_line(offset) > 0 && m_text[next_line(offset) - 1] == '\n';
    }
    // The line holding `offset` has only blanks (or nothing) on it.
    bool blank_line(std::size_t offset) const;
    // The offset of a 1-based line and a 1-based column counted in code points; the line's end
    // when the column lies past it.
    std::size_t offset_of(std::size_t line, std::size_t column) const;

private:
    std::string_view m_text;
    std::size_t m_bom { 0 };
    std::string_view m_newline { "\n" };
    // Where each line starts, the first after any byte order mark.
    std::vector<std::size_t> m_starts;
};

// A change of the text: the bytes in [begin, end) give way to `text`.
struct TextChange {
    std::size_t begin { 0 };
    std::size_t end { 0 };
    std::string text;
};

// The text with the changes made; they must not overlap.
std::string apply_changes(std::string_view text, std::vector<TextChange> changes);

}
