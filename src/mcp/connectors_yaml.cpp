/*
 * Edits Hermes's YAML configuration so that mcp_servers.pet holds the given entry, inserting or
 * replacing only that entry's lines. yaml-cpp supplies the tree and the position marks.
 * edit_hermes_config turns the marks into byte offsets by adding any byte order mark, and writes
 * the entry with item_text at the indentation it finds. reads_back then parses the result again
 * and compares it with the original tree. More than one document makes the edit Invalid; a flow or
 * non-mapping top level and duplicate keys make it Unplaceable before any text is built.
 */
#include "mcp/connectors_yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <set>

namespace qm::mcp {

namespace {

constexpr std::string_view servers_key = "mcp_servers";
constexpr std::string_view entry_key = "pet";

// Either the single document's root or, when parsing failed, a reason giving only the position.
struct Parsed {
    std::optional<YAML::Node> root;
    std::string reason;
};

std::string place_of(const YAML::Mark& mark)
{
    // The marks are counted from 0, and the reason gives them counted from 1.
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// One document at most (the program reads one); an empty text or one of comments only is null.
Parsed parse_yaml(std::string_view text)
{
    try {
        auto documents = YAML::LoadAll(std::string(text));
        if (documents.size() > 1)
            return { std::nullopt, "more than one YAML document" };
        return { documents.empty() ? YAML::Node() : documents.front(), {} };
    } catch (const YAML::Exception& error) {
        // The message may quote the text, which may hold a key: only the place is kept.
        return { std::nullopt, "not valid YAML at " + place_of(error.mark) };
    }
}

// Structural equality. Scalars must match in both text and tag. Maps are compared pair by pair in
// document order, so reordered keys count as a change, and any other node type matches a node of
// the same type.
bool same(const YAML::Node& a, const YAML::Node& b)
{
    if (a.Type() != b.Type())
        return false;
    switch (a.Type()) {
    case YAML::NodeType::Scalar:
        return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i]))
                return false;
        }
        return true;
    }
    case YAML::NodeType::Map: {
        if (a.size() != b.size())
            return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (!same(x->first, y->first) || !same(x->second, y->second))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

bool is_key(const YAML::Node& key, std::string_view name)
{
    return key.IsScalar() && key.Scalar() == name;
}

// The entries of a mapping in order, those named `skip` left out.
std::vector<std::pair<YAML::Node, YAML::Node>> entries(
    const YAML::Node& map, std::string_view skip = {})
{
    std::vector<std::pair<YAML::Node, YAML::Node>> out;
    if (!map.IsMap())
        return out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (skip.empty() || !is_key(it->first, skip))
            out.emplace_back(it->first, it->second);
    }
    return out;
}

// The program reading the file keeps one of two equal keys; which one is not ours to guess.
bool has_duplicate_keys(const YAML::Node& map)
{
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Only scalar keys are checked; two equal non-scalar keys go unnoticed.
        if (it->first.IsScalar() && !seen.insert(it->first.Scalar()).second)
            return true;
    }
    return false;
}

// The first pair whose key is the scalar name, or nullopt. Callers check has_duplicate_keys, so
// this first pair is the only pair.
std::optional<std::pair<YAML::Node, YAML::Node>> find_entry(
    const YAML::Node& map, std::string_view name)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (is_key(it->first, name))
            return std::pair { it->first, it->second };
    }
    return std::nullopt;
}

// Collects scalar values only; map keys are skipped.
void collect_strings(const YAML::Node& node, std::vector<std::string>& out)
{
    if (node.IsScalar()) {
        out.push_back(node.Scalar());
    } else if (node.IsSequence() || node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (node.IsMap())
                collect_strings(it->second, out);
            else
                collect_strings(*it, out);
        }
    }
}

bool any_contains(const std::vector<std::string>& strings, std::string_view part)
{
    return std::any_of(strings.begin(), strings.end(),
        [part](auto& s) { return s.find(part) != std::string::npos; });
}

// Where every node that is not the pet's entry starts: keys, items and values other than null
// (a null's mark is the next token's).
void collect_starts(const YAML::Node& node, bool servers, std::vector<std::size_t>& out)
{
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // pet is skipped only at the mcp_servers level, so none of its own nodes can bound its
            // region.
            if (servers && is_key(it->first, entry_key))
                continue;
            if (!it->first.IsNull())
                out.push_back(it->first.Mark().pos);
            collect_starts(it->second, false, out);
        }
    } else if (node.IsSequence()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            collect_starts(*it, false, out);
    }
    if (!node.IsNull() && node.IsDefined())
        out.push_back(node.Mark().pos);
}

// Writes each field as "key: value" at the indent, or as "key:" followed by its children one unit
// deeper. With indent 4 and unit 2, a field with children gives "    env:" followed by "      A:
// b".
std::string fields_text(
    const YamlEntry& fields, std::size_t indent, std::size_t unit, std::string_view newline)
{
    std::string out;
    for (const auto& field : fields) {
        out += std::string(indent, ' ') + field.key + ":";
        if (field.children.empty())
            out += " " + field.value + std::string(newline);
        else
            out += std::string(newline) + fields_text(field.children, indent + unit, unit, newline);
    }
    return out;
}

// Writes "pet:" at the indent, with its fields one unit deeper.
std::string item_text(
    const YamlEntry& entry, std::size_t indent, std::size_t unit, std::string_view newline)
{
    return std::string(indent, ' ') + "pet:" + std::string(newline)
        + fields_text(entry, indent + unit, unit, newline);
}

// The edited text holds exactly the entry at mcp_servers.pet and otherwise reads as before.
bool reads_back(const YAML::Node& before, std::string_view edited, const YAML::Node& wanted)
{
    auto parsed = parse_yaml(edited);
    if (!parsed.root || !parsed.root->IsMap())
        return false;
    const auto& after = *parsed.root;
    auto servers = find_entry(after, servers_key);
    // With duplicate keys under the new mcp_servers, which pet the reader keeps would be
    // uncertain.
    if (!servers || !servers->second.IsMap() || has_duplicate_keys(servers->second))
        return false;
    auto pet = find_entry(servers->second, entry_key);
    if (!pet || !same(pet->second, wanted))
        return false;

    auto old_entries = entries(before);
    auto new_entries = entries(after);
    // When the original had no mcp_servers, or no top-level mapping, the new one must be the last
    // top-level key and hold only pet.
    if (!find_entry(before.IsMap() ? before : YAML::Node(YAML::NodeType::Map), servers_key)) {
        // A section of its own, at the end.
        if (new_entries.empty() || !is_key(new_entries.back().first, servers_key)
            || servers->second.size() != 1)
            return false;
        new_entries.pop_back();
    }
    if (old_entries.size() != new_entries.size())
        return false;
    for (std::size_t i = 0; i < old_entries.size(); ++i) {
        auto& [old_key, old_value] = old_entries[i];
        auto& [new_key, new_value] = new_entries[i];
        if (!same(old_key, new_key))
            return false;
        // Under mcp_servers, every entry except pet must be unchanged and stay in the same order.
        if (is_key(old_key, servers_key)) {
            auto a = entries(old_value, entry_key);
            auto b = entries(new_value, entry_key);
            if (!old_value.IsNull() && !old_value.IsMap())
                return false;
            if (a.size() != b.size())
                return false;
            for (std::size_t j = 0; j < a.size(); ++j) {
                if (!same(a[j].first, b[j].first) || !same(a[j].second, b[j].second))
                    return false;
            }
        } else if (!same(old_value, new_value)) {
            return false;
        }
    }
    return true;
}

ConfigEdit unplaceable(std::string reason)
{
    return { EntryEdit::Unplaceable, std::nullopt, std::move(reason) };
}

// True for a line whose first non-blank character is '#'.
bool comment_line(std::string_view line)
{
    auto content = line.find_first_not_of(" \t");
    return content != std::string_view::npos && line[content] == '#';
}

}

ConfigEdit edit_hermes_config(
    std::string_view text, const YamlEntry& entry, const EntryMarks& marks)
{
    auto parsed = parse_yaml(text);
    if (!parsed.root)
        return { EntryEdit::Invalid, std::nullopt, parsed.reason };
    const auto& root = *parsed.root;
    TextLines lines(text);
    auto newline = lines.newline();
    // Marks count from after a byte order mark.
    auto offset = [&lines](const YAML::Mark& mark) {
        return static_cast<std::size_t>(mark.pos) + lines.bom();
    };
    // wanted is the entry rendered at indent 0 and parsed back, and every edit is checked against
    // it.
    auto wanted_root = parse_yaml(item_text(entry, 0, 2, "\n"));
    if (!wanted_root.root || !wanted_root.root->IsMap())
        return unplaceable("the entry itself is not valid YAML");
    auto wanted = (*wanted_root.root)[std::string(entry_key)];

    EntryEdit outcome = EntryEdit::Added;
    std::string edited;
    // Only an empty document or a block mapping at the top level can take a new section.
    if (!root.IsNull() && (!root.IsMap() || root.Style() == YAML::EmitterStyle::Flow))
        return unplaceable("the top level is not a block mapping");
    if (root.IsMap() && has_duplicate_keys(root))
        return unplaceable("a key stands twice at the top level");
    auto servers = root.IsMap() ? find_entry(root, servers_key) : std::nullopt;
    if (!servers) {
        // As in the TOML append, a text that already ends in a newline gets a blank line before
        // the new section.
        edited = std::string(text) + std::string(newline) + "mcp_servers:" + std::string(newline)
            + item_text(entry, 2, 2, newline);
    } else {
        auto& [servers_name, servers_value] = *servers;
        auto key_offset = offset(servers_name.Mark());
        // The key's byte distance from its line start is used as its indentation; pet then goes
        // two spaces deeper, so a key at 0 puts pet at 2 and its fields at 4.
        auto key_column = key_offset - lines.line_start(key_offset);
        if (servers_value.IsNull()) {
            // Nothing under it yet.
            auto at = lines.next_line(key_offset);
            // When "mcp_servers:" is the last line and has no line feed, one is added before the
            // entry.
            auto lead = lines.ends_with_newline(key_offset) ? std::string() : std::string(newline);
            edited = apply_changes(
                text, { { at, at, lead + item_text(entry, key_column + 2, 2, newline) } });
        } else {
            // An empty mapping is refused as well, because it has no first key to take the
            // indentation from.
            if (!servers_value.IsMap() || servers_value.Style() == YAML::EmitterStyle::Flow
                || servers_value.size() == 0)
                return unplaceable("mcp_servers is not a block mapping");
            if (has_duplicate_keys(servers_value))
                return unplaceable("a key stands twice under mcp_servers");
            auto first = offset(servers_value.begin()->first.Mark());
            auto indent = first - lines.line_start(first);
            // The unit is how much deeper the first entry sits than mcp_servers: a key at 0 with
            // entries at 4 gives 4, and entries that are not deeper fall back to 2.
            auto unit = indent > key_column ? indent - key_column : 2;
            auto pet = find_entry(servers_value, entry_key);
            if (!pet) {
                // Another entry holding the marker stops the edit as Current or Theirs, as in the
                // TOML editor.
                for (auto& [name, value] : entries(servers_value)) {
                    std::vector<std::string> strings;
                    collect_strings(value, strings);
                    if (!any_contains(strings, marks.marker))
                        continue;
                    bool current = any_contains(strings, marks.url)
                        && (marks.bearer.empty() || any_contains(strings, marks.bearer));
                    return { current ? EntryEdit::Current : EntryEdit::Theirs, std::nullopt, {} };
                }
                // The first entry, right under the key.
                auto at = lines.next_line(key_offset);
                edited
                    = apply_changes(text, { { at, at, item_text(entry, indent, unit, newline) } });
            } else {
                auto& [pet_name, pet_value] = *pet;
                // pet is Current when it is a map holding every wanted field with an equal value;
                // extra fields do not matter.
                bool current = pet_value.IsMap()
                    && std::all_of(wanted.begin(), wanted.end(), [&pet_value](const auto& field) {
                           auto have = find_entry(pet_value, field.first.Scalar());
                           return have && same(have->second, field.second);
                       });
                if (current)
                    return { EntryEdit::Current, std::nullopt, {} };
                std::vector<std::string> strings;
                collect_strings(pet_value, strings);
                if (any_contains(strings, marks.marker))
                    outcome = EntryEdit::Replaced;
                else if (any_contains(strings, marks.legacy_url))
                    outcome = EntryEdit::Upgraded;
                else
                    return { EntryEdit::Theirs, std::nullopt, {} };

                // From its key's line to the next node that is not part of it, less the blank
                // and comment lines before that node, which belong to what follows.
                auto pet_offset = offset(pet_name.Mark());
                std::vector<std::size_t> starts;
                // Gathers the start of every node outside pet's subtree, across the whole
                // document.
                for (auto& [name, value] : entries(root)) {
                    if (!name.IsNull())
                        starts.push_back(offset(name.Mark()));
                    collect_starts(value, is_key(name, servers_key), starts);
                }
                std::size_t end = text.size();
                // The first line after pet's key on which another node starts ends pet's region;
                // when there is none, the region runs to the text's end.
                for (auto start : starts) {
                    if (start > pet_offset)
                        end = std::min(end, lines.line_start(start));
                }
                auto begin = lines.line_start(pet_offset);
                // Trailing blank and comment lines are handed back to the following node, and the
                // loop never moves past pet's first line.
                while (end > begin && lines.line_start(end - 1) > begin) {
                    auto line_begin = lines.line_start(end - 1);
                    auto line = text.substr(line_begin, end - line_begin);
                    if (!lines.blank_line(line_begin) && !comment_line(line))
                        break;
                    end = line_begin;
                }
                // The whole region is replaced by the new pet at the indentation of the first
                // entry under mcp_servers.
                edited = apply_changes(
                    text, { { begin, end, item_text(entry, indent, unit, newline) } });
            }
        }
    }
    if (!reads_back(root, edited, wanted))
        return unplaceable("the edited text would not read back as the same settings");
    return { outcome, std::move(edited), {} };
}

}
