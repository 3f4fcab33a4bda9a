/*
 * Edits Codex's TOML configuration so that mcp_servers.pet holds the given entry, changing only
 * the bytes of that entry. edit_codex_config parses the text, builds a Layout of byte regions from
 * toml++'s source positions, and chooses a shape. The shape is a new [mcp_servers.pet] block
 * appended, a key added to an inline mcp_servers, or a replacement of the existing entry through
 * Document. Every candidate text is parsed again by reads_back and compared with same(), and any
 * mismatch makes the edit Unplaceable. Layout, Document and EntryTexts hold references to the
 * text, lines and entry, so they live only within one call.
 */
#include "mcp/connectors_toml.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace qm::mcp {

namespace {

constexpr std::string_view servers_key = "mcp_servers";
constexpr std::string_view entry_key = "pet";

// A byte range [begin, end) of the text, found through TextLines::offset_of.
struct Region {
    std::size_t begin { 0 };
    std::size_t end { 0 };
};

// Either the parsed root table or, when parsing failed, a reason giving only the position.
struct Parsed {
    std::optional<toml::table> root;
    std::string reason;
};

Parsed parse_toml(std::string_view text)
{
    try {
        return { toml::parse(text), {} };
    } catch (const toml::parse_error& error) {
        // The description may quote the text, which may hold a key: only the place is kept.
        auto where = error.source().begin;
        return { std::nullopt,
            "not valid TOML at line " + std::to_string(where.line) + ", column "
                + std::to_string(where.column) };
    }
}

// Where the parsed nodes stand in the text: the regions of every key and value and the starts of
// the table headers. toml++ gives a header table the header's region, a table made by dotted keys
// its first key's, and a table made only by its sub-tables' headers the first of those.
class Layout {
public:
    Layout(const TextLines& lines, const toml::table& root)
        : m_lines(lines)
    {
        walk(root);
        // Headers are sorted and made unique so next_header can search them with upper_bound.
        std::sort(m_headers.begin(), m_headers.end());
        m_headers.erase(std::unique(m_headers.begin(), m_headers.end()), m_headers.end());
    }

    // toml++ gives 1-based lines and code-point columns; offset_of turns both ends into byte
    // offsets.
    Region region(const toml::source_region& source) const
    {
        return { m_lines.offset_of(source.begin.line, source.begin.column),
            m_lines.offset_of(source.end.line, source.end.column) };
    }
    Region region(const toml::node& node) const { return region(node.source()); }

    // A table counts as having a header when its region starts at '['. A table made by dotted keys
    // starts at a key instead, and an inline table never has one.
    bool has_header(const toml::table& table) const
    {
        if (table.is_inline())
            return false;
        auto begin = region(table).begin;
        return begin < m_lines.size() && m_lines.text()[begin] == '[';
    }

    // The start of the first header after offset, or the text's end when no header follows.
    std::size_t next_header(std::size_t offset) const
    {
        auto after = std::upper_bound(m_headers.begin(), m_headers.end(), offset);
        return after == m_headers.end() ? m_lines.size() : *after;
    }

    // The end of the last key or value that starts in [begin, end), at least `floor`.
    std::size_t content_end(std::size_t begin, std::size_t end, std::size_t floor) const
    {
        // Every span is scanned. With a header at 10, the next header at 40 and a value ending at
        // 35, the result is 35.
        for (const auto& span : m_spans) {
            if (span.begin >= begin && span.begin < end)
                floor = std::max(floor, span.end);
        }
        return floor;
    }

    // The lines of the block a header opens, down to its last key or value, with the blank lines
    // before the header: what goes when the table goes.
    Region header_block(std::size_t header) const
    {
        // The floor of header + 1 keeps the header's own line even when nothing stands under it.
        // next_line(end - 1) then takes the whole line of the last byte, including any comment
        // after it.
        auto end = content_end(header, next_header(header), header + 1);
        Region block { m_lines.line_start(header), m_lines.next_line(end - 1) };
        // Blank lines above the header are taken in as well, so removing the block leaves no run
        // of empty lines behind.
        while (block.begin > 0 && m_lines.blank_line(block.begin - 1))
            block.begin = m_lines.line_start(block.begin - 1);
        return block;
    }

private:
    // Depth first, records the span of every key and of every value, and the start of every table
    // that has a header.
    void walk(const toml::node& node)
    {
        if (auto* table = node.as_table()) {
            if (has_header(*table))
                m_headers.push_back(region(*table).begin);
            for (auto&& [key, value] : *table) {
                m_spans.push_back(region(key.source()));
                // An array of tables reaches from its first header to its last: its elements
                // stand for it.
                auto* array = value.as_array();
                // An array of inline tables is still one value with one span; only an array of
                // [[headers]] is left to its elements.
                if (!array || !array->is_array_of_tables()
                    || (!array->empty() && array->front().as_table()->is_inline()))
                    m_spans.push_back(region(value));
                walk(value);
            }
        } else if (auto* array = node.as_array()) {
            for (auto&& element : *array) {
                // A table element gets no span of its own; the spans of its keys and values, added
                // by walk, cover it.
                if (!element.is_table())
                    m_spans.push_back(region(element));
                walk(element);
            }
        }
    }

    const TextLines& m_lines;
    std::vector<std::size_t> m_headers;
    std::vector<Region> m_spans;
};

// Deep equality of two parsed nodes. Tables must match key by key whatever their order, and arrays
// element by element. Two NaNs count as equal so that an unchanged NaN does not fail reads_back,
// and a node of any other type never matches.
bool same(const toml::node& a, const toml::node& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case toml::node_type::table: {
        auto& x = *a.as_table();
        auto& y = *b.as_table();
        if (x.size() != y.size())
            return false;
        for (auto&& [key, value] : x) {
            auto* other = y.get(key.str());
            if (!other || !same(value, *other))
                return false;
        }
        return true;
    }
    case toml::node_type::array: {
        auto& x = *a.as_array();
        auto& y = *b.as_array();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i]))
                return false;
        }
        return true;
    }
    case toml::node_type::string:
        return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
        return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
        double x = a.as_floating_point()->get();
        double y = b.as_floating_point()->get();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::boolean:
        return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
        return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
        return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
        return a.as_date_time()->get() == b.as_date_time()->get();
    default:
        return false;
    }
}

// Gathers every string value below the node, in any table or array, but not the keys, so the marks
// can be searched for.
void collect_strings(const toml::node& node, std::vector<std::string_view>& out)
{
    if (auto* string = node.as_string()) {
        out.push_back(string->get());
    } else if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table)
            collect_strings(value, out);
    } else if (auto* array = node.as_array()) {
        for (auto&& element : *array)
            collect_strings(element, out);
    }
}

bool any_contains(const std::vector<std::string_view>& strings, std::string_view part)
{
    return std::any_of(strings.begin(), strings.end(),
        [part](auto s) { return s.find(part) != std::string_view::npos; });
}

// Another entry of mcp_servers that names the pet for this client: the user's own.
std::optional<EntryEdit> entry_of_theirs(const toml::table& servers, const EntryMarks& marks)
{
    // Only the first entry holding the marker decides, in the table's iteration order.
    for (auto&& [key, value] : servers) {
        if (key.str() == entry_key)
            continue;
        std::vector<std::string_view> strings;
        collect_strings(value, strings);
        if (!any_contains(strings, marks.marker))
            continue;
        // The entry is Current when it already names this URL and, when there is a token, this
        // bearer; otherwise it is left alone as Theirs.
        bool current = any_contains(strings, marks.url)
            && (marks.bearer.empty() || any_contains(strings, marks.bearer));
        return current ? EntryEdit::Current : EntryEdit::Theirs;
    }
    return std::nullopt;
}

// Renders the entry in each shape TOML allows. Keys and values are pasted verbatim from TomlEntry,
// so each value must already be TOML text.
struct EntryTexts {
    std::string newline;
    const TomlEntry& entry;

    std::string body() const
    {
        std::string out;
        for (const auto& [key, value] : entry)
            out += key + " = " + value + newline;
        return out;
    }
    std::string block() const { return "[mcp_servers.pet]" + newline + body(); }
    std::string inline_table() const
    {
        std::string out = "{ ";
        for (const auto& [key, value] : entry) {
            // A size above 2 means a pair has already been written after the opening "{ ".
            if (out.size() > 2)
                out += ", ";
            out += key + " = " + value;
        }
        return out + " }";
    }
    // Writes one line per key in the form indent + prefix + "." + key + " = " + value, so every
    // key is reached through the same dotted prefix.
    std::string dotted(std::string_view indent, std::string_view prefix) const
    {
        std::string out;
        for (const auto& [key, value] : entry)
            out += std::string(indent) + std::string(prefix) + "." + key + " = " + value + newline;
        return out;
    }
};

// The parts of the pet's table in the text: the headers of its sub-tables, and the key = value
// lines that reach it through dotted keys (outside any header of its own).
struct EntryParts {
    std::set<std::size_t> headers;
    std::vector<Region> leaves;
};

// Walks the pet table. A non-inline sub-table with a header adds that header's start, and each
// non-inline [[array]] element adds its own header. A value reached only through dotted keys, with
// under_header false, is added as a leaf; inline tables and arrays of inline tables are leaves as
// a whole.
void collect_parts(
    const Layout& layout, const toml::table& table, bool under_header, EntryParts& parts)
{
    for (auto&& [key, value] : table) {
        auto* sub = value.as_table();
        auto* array = value.as_array();
        if (sub && !sub->is_inline()) {
            bool header = layout.has_header(*sub);
            if (header)
                parts.headers.insert(layout.region(*sub).begin);
            collect_parts(layout, *sub, under_header || header, parts);
        } else if (array && array->is_array_of_tables() && !array->empty()
            && !array->front().as_table()->is_inline()) {
            for (auto&& element : *array) {
                parts.headers.insert(layout.region(element).begin);
                collect_parts(layout, *element.as_table(), true, parts);
            }
        } else if (!under_header) {
            parts.leaves.push_back(layout.region(value));
        }
    }
}

// Builds the candidate edited texts. Each builder returns nullopt when the shape it finds has no
// edit, and reads_back checks anything it does return.
struct Document {
    std::string_view text;
    const TextLines& lines;
    const Layout& layout;
    EntryTexts texts;

    // When the text ends with a newline, the extra one leaves a blank line before the block; when
    // it does not, the extra one ends the last line first.
    std::string appended() const { return std::string(text) + texts.newline + texts.block(); }

    // mcp_servers is taken to be an inline table only when its region ends at '}'. An empty one is
    // replaced whole, and otherwise pet goes after the value that ends last.
    std::optional<std::string> inserted_into_inline(const toml::table& servers) const
    {
        auto place = layout.region(servers);
        if (place.end == 0 || text[place.end - 1] != '}')
            return std::nullopt;
        if (servers.empty())
            return apply_changes(
                text, { { place.begin, place.end, "{ pet = " + texts.inline_table() + " }" } });
        std::size_t last = place.begin;
        // The furthest value end is used because the table's iteration order need not follow the
        // text's order.
        for (auto&& [key, value] : servers)
            last = std::max(last, layout.region(value).end);
        return apply_changes(text, { { last, last, ", pet = " + texts.inline_table() } });
    }

    // Each header of the pet's sub-tables takes its whole block with it, including the blank lines
    // above it.
    std::vector<TextChange> removed_headers(const std::set<std::size_t>& headers) const
    {
        std::vector<TextChange> changes;
        for (auto header : headers) {
            auto block = layout.header_block(header);
            changes.push_back({ block.begin, block.end, {} });
        }
        return changes;
    }

    // An inline pet is rewritten in place, and a pet with its own header keeps the header while
    // its body is rewritten. A pet made only of sub-table headers loses them and gets a new block
    // at the end, and one made of dotted keys has its lines rewritten. A non-inline pet inside an
    // inline mcp_servers has no edit.
    std::optional<std::string> replaced(
        const toml::table& servers, const toml::key& pet_key, const toml::table& pet) const
    {
        if (pet.is_inline()) {
            auto place = layout.region(pet);
            return apply_changes(text, { { place.begin, place.end, texts.inline_table() } });
        }
        if (servers.is_inline())
            return std::nullopt;
        EntryParts parts;
        // Starting with under_header set to pet's own header keeps the keys under that header out
        // of the leaves; they are replaced together as the body instead.
        collect_parts(layout, pet, layout.has_header(pet), parts);
        auto changes = removed_headers(parts.headers);
        auto own = layout.region(pet);

        // When pet's region is a sub-table's header, the header is not pet's own and this branch
        // is skipped. This happens for a table made only of [mcp_servers.pet.x] headers, which
        // toml++ places at the first of them.
        if (layout.has_header(pet) && !parts.headers.contains(own.begin)) {
            // Its own header stays as written (quoted key, comment); the keys under it change.
            auto body_begin = lines.next_line(own.begin);
            auto content = layout.content_end(own.begin, layout.next_header(own.begin), own.end);
            auto body_end = content > own.end ? lines.next_line(content - 1) : body_begin;
            // A header on the last line with no line feed gets one before the new body.
            auto lead = lines.ends_with_newline(own.begin) ? std::string() : texts.newline;
            changes.push_back({ body_begin, body_end, lead + texts.body() });
            return apply_changes(text, std::move(changes));
        }
        if (layout.has_header(pet)) {
            // Made only by the headers of its sub-tables: they go, a table of its own comes.
            changes.push_back({ text.size(), text.size(), texts.newline + texts.block() });
            return apply_changes(text, std::move(changes));
        }

        // Dotted keys: their lines go, the entry's take the first one's place with its prefix.
        if (parts.leaves.empty())
            return std::nullopt;
        // The leaves are sorted so the first one's line is where the new dotted lines go.
        std::sort(parts.leaves.begin(), parts.leaves.end(),
            [](auto& a, auto& b) { return a.begin < b.begin; });
        auto first_line = lines.line_start(parts.leaves.front().begin);
        auto key_place = layout.region(pet_key.source());
        // pet's key must stand on that first line, because the text from the line start to the
        // key's end supplies both the indent and the dotted prefix.
        if (lines.line_start(key_place.begin) != first_line || key_place.end <= first_line)
            return std::nullopt;
        auto line = text.substr(first_line, key_place.end - first_line);
        auto indent_size = line.find_first_not_of(" \t");
        std::set<std::size_t> starts;
        for (const auto& leaf : parts.leaves) {
            auto start = lines.line_start(leaf.begin);
            // Each line is removed only once, however many leaves start on it.
            if (!starts.insert(start).second)
                continue;
            // The whole line, with any comment after the value.
            auto end = lines.next_line(std::max(leaf.end, leaf.begin + 1) - 1);
            bool first = start == first_line;
            // The first line is replaced by every line of the entry, and each other leaf line is
            // deleted.
            changes.push_back({ start, end,
                first ? texts.dotted(line.substr(0, indent_size), line.substr(indent_size))
                      : std::string() });
        }
        return apply_changes(text, std::move(changes));
    }
};

// The edited text holds exactly the entry at mcp_servers.pet and otherwise reads as before.
bool reads_back(const toml::table& before, std::string_view edited, const toml::table& wanted)
{
    auto parsed = parse_toml(edited);
    if (!parsed.root)
        return false;
    auto after = std::move(*parsed.root);
    // pet must be a table equal to wanted; it is then removed from both sides, and what remains
    // must be equal.
    auto* servers = after.get_as<toml::table>(servers_key);
    auto* pet = servers ? servers->get_as<toml::table>(entry_key) : nullptr;
    if (!pet || !same(*pet, wanted))
        return false;
    servers->erase(entry_key);
    auto original = before;
    if (auto* old_servers = original.get_as<toml::table>(servers_key))
        old_servers->erase(entry_key);
    else if (servers->empty())
        after.erase(servers_key);
    return same(original, after);
}

ConfigEdit unplaceable(std::string reason)
{
    return { EntryEdit::Unplaceable, std::nullopt, std::move(reason) };
}

}

ConfigEdit edit_codex_config(std::string_view text, const TomlEntry& entry, const EntryMarks& marks)
{
    auto parsed = parse_toml(text);
    if (!parsed.root)
        return { EntryEdit::Invalid, std::nullopt, parsed.reason };
    const auto& root = *parsed.root;
    TextLines lines(text);
    Layout layout(lines, root);
    Document document { text, lines, layout, { std::string(lines.newline()), entry } };
    // wanted is the entry's body parsed on its own, which every candidate text is checked against.
    auto wanted = parse_toml(document.texts.body());
    if (!wanted.root)
        return unplaceable("the entry itself is not valid TOML");

    // The outcome stays Added unless an existing pet shows the marker (Replaced) or the legacy URL
    // (Upgraded). A pet showing neither is still replaced and reported as Added.
    EntryEdit outcome = EntryEdit::Added;
    std::optional<std::string> edited;
    auto* servers_node = root.get(servers_key);
    if (!servers_node) {
        edited = document.appended();
    } else if (auto* servers = servers_node->as_table(); !servers) {
        return unplaceable("mcp_servers is not a table");
    } else if (auto* pet_node = servers->get(entry_key); !pet_node) {
        if (auto theirs = entry_of_theirs(*servers, marks))
            return { *theirs, std::nullopt, {} };
        edited
            = servers->is_inline() ? document.inserted_into_inline(*servers) : document.appended();
    } else if (auto* pet = pet_node->as_table(); !pet) {
        return unplaceable("mcp_servers.pet is not a table");
    } else {
        // pet is Current when every wanted key is present with an equal value; extra keys in pet
        // do not matter.
        bool current = std::all_of(wanted.root->begin(), wanted.root->end(), [pet](auto&& item) {
            auto* have = pet->get(item.first.str());
            return have && same(*have, item.second);
        });
        if (current)
            return { EntryEdit::Current, std::nullopt, {} };
        std::vector<std::string_view> strings;
        collect_strings(*pet, strings);
        if (any_contains(strings, marks.marker))
            outcome = EntryEdit::Replaced;
        else if (any_contains(strings, marks.legacy_url))
            outcome = EntryEdit::Upgraded;
        // The key object is needed for its source region in the dotted-key shape; the pet found
        // above guarantees that the loop sets it.
        const toml::key* pet_key = nullptr;
        for (auto&& [key, value] : *servers) {
            if (key.str() == entry_key)
                pet_key = &key;
        }
        edited = document.replaced(*servers, *pet_key, *pet);
    }
    if (!edited)
        return unplaceable("mcp_servers or its pet entry has a shape the entry cannot be put into");
    if (!reads_back(root, *edited, *wanted.root))
        return unplaceable("the edited text would not read back as the same settings");
    return { outcome, std::move(edited), {} };
}

}
