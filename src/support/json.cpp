/*
 * Parses JSON text into an insertion-ordered nlohmann tree and records the line and column of
 * every value, then decodes typed values with errors that name a JSON pointer and a position; it
 * also writes trees back as compact or indented text. parse() drives nlohmann's SAX parser over
 * TrackingIterators that share one pointer to the last byte read, and Builder walks back from that
 * pointer to find where each value began. Builder refuses duplicate keys and deep nesting and
 * pushes one Position per value in text order. map_positions then pairs those positions with node
 * addresses in a pre-order walk. Decoder methods check type and range and build their errors
 * through at().
 */
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

namespace qm::json {

namespace {

// Deeper texts are refused: the tree walks below recurse, and nothing we read nests this far.
constexpr std::size_t max_depth = 512;

// Objects with more members than this check for duplicate keys in a hash set, not by scanning.
constexpr std::size_t linear_key_check_limit = 32;

// The bytes written in place of each ill-formed UTF-8 sequence, both when cleaning library
// messages and when writing strings.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence at text[i]; when it is ill-formed, the length of its maximal
// ill-formed prefix (at least 1), which becomes one U+FFFD.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

// Needs i < text.size(). Only the first continuation byte gets a narrowed range (E0 needs A0..BF,
// ED at most 9F, F0 at least 90, F4 at most 8F); later ones need 80..BF. A lone continuation byte
// or a lead such as C0 fails at once with length 1.
Utf8Step utf8_step(std::string_view text, std::size_t i)
{
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return { 1, true };
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        continuation = 2;
        high = 0x9F; // no UTF-16 surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation = 2;
    } else if (lead == 0xF0) {
        continuation = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else if (lead == 0xF4) {
        continuation = 3;
        high = 0x8F; // nothing past U+10FFFF
    } else {
        return { 1, false };
    }
    for (std::size_t n = 1; n <= continuation; ++n) {
        // The text ends inside the sequence: the lead and the n-1 good continuations become one
        // replacement; e.g. E2 82 at the end gives {2, false}.
        if (i + n >= text.size())
            return { n, false };
        auto byte = static_cast<unsigned char>(text[i + n]);
        // The offending byte is not counted in the length, so the next step reads it again as a
        // possible lead byte.
        if (n == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF))
            return { n, false };
    }
    return { continuation + 1, true };
}

// Each step advances at least one byte, so the loop ends; valid sequences are copied unchanged and
// each maximal ill-formed prefix becomes one replacement.
void append_valid_utf8(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = utf8_step(text, i);
        if (step.valid)
            out.append(text.substr(i, step.length));
        else
            out.append(replacement_character);
        i += step.length;
    }
}

// Reads the text through a pointer and remembers the last byte the lexer took, so that each SAX
// event can be placed in the text.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** last_read)
        : m_at(at)
        , m_last_read(last_read)
    {
    }

    // Records the address on every dereference, not on increment: the lexer reads each byte
    // through here, so after an event the shared pointer marks the last byte it consumed.
    const char& operator*() const
    {
        *m_last_read = m_at;
        return *m_at;
    }
    TrackingIterator& operator++()
    {
        ++m_at;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        TrackingIterator before = *this;
        ++m_at;
        return before;
    }
    // Compares positions only; both ends of a parse share the same last-read pointer.
    bool operator==(const TrackingIterator& other) const { return m_at == other.m_at; }

private:
    const char* m_at;
    const char** m_last_read;
};

// Every byte that can occur inside a JSON number; number_start walks back over these to find the
// number's first byte.
bool is_number_byte(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Line and column of byte offsets, counted forward from the previous answer: values are placed
// in text order, so a whole document costs one pass. Columns count characters, not bytes.
class Locator {
public:
    explicit Locator(std::string_view text)
        : m_text(text)
    {
    }

    Position locate(std::size_t offset)
    {
        // Offsets past the end are clamped; an offset earlier than the cached one restarts the
        // count from the start of the text.
        offset = std::min(offset, m_text.size());
        if (offset < m_offset) {
            m_offset = 0;
            m_position = {};
        }
        for (; m_offset < offset; ++m_offset) {
            char c = m_text[m_offset];
            if (c == '\n') {
                ++m_position.line;
                m_position.column = 1;
            } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++m_position.column;
            }
        }
        return m_position;
    }

private:
    std::string_view m_text;
    std::size_t m_offset { 0 };
    Position m_position;
};

std::string at_line_column(Position position)
{
    return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

// nlohmann's message without its "[json.exception...] parse error at line 1, column 2: " prefix:
// we place errors ourselves, counting characters where it counts bytes.
std::string library_message(const nlohmann::detail::exception& exception)
{
    std::string_view message = exception.what();
    // Everything up to and including "] " goes for every message; the second cut, up to the first
    // ": ", is made only for parse errors.
    if (auto bracket = message.find("] "); bracket != std::string_view::npos)
        message.remove_prefix(bracket + 2);
    if (message.starts_with("parse error")) {
        if (auto colon = message.find(": "); colon != std::string_view::npos)
            message.remove_prefix(colon + 2);
    }
    std::string clean;
    // "last read" quotes raw bytes, which may be half a character.
    append_valid_utf8(clean, message);
    return clean;
}

// Builds the tree on nlohmann's SAX events with the checks its own DOM parser does not make.
class Builder {
public:
    using Json = Ordered;

    // last_read points at the pointer that the parse's iterators update; Builder only reads it.
    Builder(std::string_view text, const char* const* last_read)
        : m_text(text)
        , m_last_read(last_read)
        , m_locator(text)
    {
    }

    // The lexer has just read a literal's last letter, so "null" and "true" begin 3 bytes earlier
    // and "false" begins 4 bytes earlier.
    bool null() { return scalar(nullptr, last_offset() - 3); }
    bool boolean(bool value) { return scalar(value, last_offset() - (value ? 3 : 4)); }
    bool number_integer(Json::number_integer_t value) { return scalar(value, number_start()); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value, number_start()); }
    // The number's raw text is ignored; its start is found from the text itself.
    bool number_float(Json::number_float_t value, const Json::string_t&)
    {
        return scalar(value, number_start());
    }
    bool string(Json::string_t& value) { return scalar(std::move(value), string_start()); }
    bool binary(Json::binary_t&) { return false; }

    // The size argument is unused: containers are filled as their elements arrive.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Duplicates are checked here, so the member goes straight into the ordered map's underlying
    // vector with a null placeholder that place() later overwrites; a duplicate is reported at the
    // key's opening quote.
    bool key(Json::string_t& key)
    {
        Frame& frame = m_stack.back();
        auto& members = frame.node->get_ref<Json::object_t&>();
        if (is_duplicate(frame, members, key)) {
            m_error = "duplicate key \"";
            append_valid_utf8(m_error, key);
            m_error += "\" at " + at_line_column(m_locator.locate(string_start()));
            return false;
        }
        // The member's slot is only stable until the next insertion, which comes after its value.
        auto& storage = static_cast<Json::object_t::Container&>(members);
        storage.emplace_back(std::move(key), nullptr);
        m_member = &storage.back().second;
        return true;
    }

    // Returning false ends sax_parse with failure and leaves the message in m_error. After a
    // complete top-level value, any error is trailing text: for "1 2" the lexer stops after
    // reading the '2', so the offset is 2 and the error points at that '2'.
    bool parse_error(
        std::size_t position, const std::string&, const nlohmann::detail::exception& exception)
    {
        // The lexer counts the byte it stopped at (or the end of the text) as read.
        std::size_t offset = position > 0 ? position - 1 : 0;
        std::string where = " at " + at_line_column(m_locator.locate(offset));
        if (m_root_done)
            m_error = "unexpected text after the JSON value" + where;
        else
            m_error = library_message(exception) + where;
        return false;
    }

    const std::string& error() const { return m_error; }
    Json& root() { return m_root; }
    const std::vector<Position>& positions() const { return m_positions; }

private:
    struct Frame {
        Json* node;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    std::size_t last_offset() const
    {
        // Byte offset, from the start of the text, of the last byte the lexer dereferenced.
        return static_cast<std::size_t>(*m_last_read - m_text.data());
    }

    // The lexer reads one byte past a number unless the text ends there.
    std::size_t number_start() const
    {
        // For "[12,3]" the last byte read is ',' at 3, so i steps back to 2, walks back over '1'
        // and returns 1. At the end of the text the last digit itself was the last byte read, so
        // no step back is taken.
        std::size_t i = last_offset();
        if (i > 0 && !is_number_byte(m_text[i]))
            --i;
        while (i > 0 && is_number_byte(m_text[i - 1]))
            --i;
        return i;
    }

    // The lexer has just read the closing quote; the opening one is the nearest quote before it
    // that is not escaped (not preceded by an odd run of backslashes).
    std::size_t string_start() const
    {
        // For "a\"b" written as six bytes "a\"b" with its quotes, the quote at 3 follows one
        // backslash, an odd run, so the scan goes on down to the quote at 0.
        std::size_t i = last_offset();
        while (i > 0) {
            --i;
            if (m_text[i] != '"')
                continue;
            std::size_t backslashes = 0;
            while (backslashes < i && m_text[i - backslashes - 1] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                return i;
        }
        return 0;
    }

    // Below linear_key_check_limit members a linear scan is used. From then on the frame keeps a
    // set, filled once with the keys present. The set then takes the new key too, so a later
    // duplicate of it is caught before key() adds the member.
    static bool is_duplicate(Frame& frame, const Json::object_t& members, const std::string& key)
    {
        if (!frame.keys && members.size() < linear_key_check_limit) {
            return std::any_of(members.begin(), members.end(),
                [&](const auto& member) { return member.first == key; });
        }
        if (!frame.keys) {
            frame.keys = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& member : members)
                frame.keys->insert(member.first);
        }
        return !frame.keys->insert(key).second;
    }

    Json* place(Json&& value, std::size_t offset)
    {
        // The position is pushed before the value is stored, so positions follow the order of the
        // events, which is text order.
        m_positions.push_back(m_locator.locate(offset));
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back().node;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            // The returned address becomes the frame's node for a container. It stays valid while
            // that frame is open, because its parent receives no other element until it closes.
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool scalar(Json&& value, std::size_t offset)
    {
        // m_root_done marks that a complete top-level value has been read, which parse_error uses
        // to report trailing text.
        place(std::move(value), offset);
        m_root_done = m_stack.empty();
        return true;
    }

    bool open(Json&& container)
    {
        std::size_t offset = last_offset();
        // With max_depth frames open, the next '[' or '{' is refused before it is placed; the
        // error points at that bracket.
        if (m_stack.size() >= max_depth) {
            m_error = "nesting deeper than " + std::to_string(max_depth) + " levels at "
                + at_line_column(m_locator.locate(offset));
            return false;
        }
        m_stack.push_back({ place(std::move(container), offset), nullptr });
        return true;
    }

    bool close()
    {
        // Popping the outermost frame completes the root; any later error is then trailing text.
        m_stack.pop_back();
        m_root_done = m_stack.empty();
        return true;
    }

    std::string_view m_text;
    // Set through the parse's iterators, so it always holds the latest byte the lexer read.
    const char* const* m_last_read;
    Locator m_locator;
    Json m_root;
    // Valid only between key() and the arrival of that member's value.
    Json* m_member { nullptr };
    std::vector<Frame> m_stack;
    std::vector<Position> m_positions;
    std::string m_error;
    bool m_root_done { false };
};

// Values were placed in text order, which is the pre-order of the finished tree.
void map_positions(const Ordered& node, const std::vector<Position>& positions, std::size_t& next,
    std::unordered_map<const Ordered*, Position>& map)
{
    // next advances for every node, so each node takes the position of the event that created it;
    // for {"a":[1]} the object, the array and the 1 are paired in that order.
    if (next < positions.size())
        map.emplace(&node, positions[next]);
    ++next;
    if (node.is_object()) {
        for (const auto& member : node.get_ref<const Ordered::object_t&>())
            map_positions(member.second, positions, next, map);
    } else if (node.is_array()) {
        for (const auto& element : node.get_ref<const Ordered::array_t&>())
            map_positions(element, positions, next, map);
    }
}

std::string found_value(const Ordered& node)
{
    // Called only for integer nodes, from integer(); the unsigned branch keeps values above the
    // signed 64-bit range exact.
    if (node.is_number_unsigned())
        return std::to_string(node.get<std::uint64_t>());
    return std::to_string(node.get<std::int64_t>());
}

template<typename T>
Result<T> integer(
    const Decoder& decoder, const Ordered& node, std::string_view pointer, std::string_view what)
{
    // std::in_range compares without overflow, so -1 asked as u32 fails with "expected an unsigned
    // 32-bit integer, found -1". A float such as 1.0 fails as a type mismatch ("found a float").
    if (node.is_number_unsigned()) {
        auto value = node.get<std::uint64_t>();
        if (std::in_range<T>(value))
            return static_cast<T>(value);
    } else if (node.is_number_integer()) {
        auto value = node.get<std::int64_t>();
        if (std::in_range<T>(value))
            return static_cast<T>(value);
    } else {
        return decoder.mismatch(node, pointer, what);
    }
    return decoder.at(
        node, pointer, "expected " + std::string(what) + ", found " + found_value(node));
}

std::string_view kind_of(const Ordered& node)
{
    switch (node.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a float";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::binary:
        return "binary data";
    case nlohmann::json::value_t::discarded:
        break;
    }
    // Reached for discarded values, which a finished parse leaves none of.
    return "nothing";
}

void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Ill-formed UTF-8 never reaches the output: each ill-formed prefix becomes one replacement,
    // so the written string is always valid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        // Runs that need no escaping go in at once: replies are mostly such text.
        std::size_t plain = i;
        while (plain < text.size()) {
            auto p = static_cast<unsigned char>(text[plain]);
            // Valid multi-byte characters are copied as they stand, not escaped; the fast run
            // stops at the first ill-formed byte, control byte, quote or backslash.
            if (p >= 0x80) {
                Utf8Step step = utf8_step(text, plain);
                if (!step.valid)
                    break;
                plain += step.length;
                continue;
            }
            if (p < 0x20 || p == '"' || p == '\\')
                break;
            ++plain;
        }
        if (plain > i) {
            out.append(text.data() + i, plain - i);
            i = plain;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            Utf8Step step = utf8_step(text, i);
            if (step.valid)
                out.append(text.substr(i, step.length));
            else
                out.append(replacement_character);
            i += step.length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

template<typename T> void append_integer(std::string& out, T value)
{
    // 24 bytes hold any 64-bit integer in decimal, sign included, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_double(std::string& out, double value)
{
    // JSON has no form for NaN or infinity, so these become null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    // to_chars without a precision gives the shortest text that reads back to the same double: 3.0
    // gives "3" (then ".0" is added) and 1e20 gives "1e+20", which is left as it is.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, result.ptr - buffer);
    out += text;
    // Keeps a float a float when read back: 1.0 is "1.0", not "1".
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

enum class Layout {
    Compact,
    Pretty,
};

template<typename Json>
void append_value(std::string& out, const Json& value, Layout layout, std::size_t indent)
{
    // Pretty puts each member or element on its own line, two spaces deeper per level; Compact
    // adds no whitespace at all.
    auto new_line = [&](std::size_t spaces) {
        if (layout == Layout::Pretty) {
            out += '\n';
            out.append(spaces, ' ');
        }
    };
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        out += "null";
        return;
    case nlohmann::json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case nlohmann::json::value_t::number_unsigned:
        append_integer(out, value.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_integer:
        append_integer(out, value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_float:
        append_double(out, value.template get<double>());
        return;
    case nlohmann::json::value_t::string:
        append_string(out, value.template get_ref<const typename Json::string_t&>());
        return;
    case nlohmann::json::value_t::object: {
        const auto& members = value.template get_ref<const typename Json::object_t&>();
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first)
                out += ',';
            first = false;
            new_line(indent + 2);
            append_string(out, key);
            out += layout == Layout::Pretty ? ": " : ":";
            append_value(out, member, layout, indent + 2);
        }
        // Empty containers are written as "{}" or "[]" with no line break inside.
        if (!members.empty())
            new_line(indent);
        out += '}';
        return;
    }
    case nlohmann::json::value_t::array: {
        const auto& elements = value.template get_ref<const typename Json::array_t&>();
        out += '[';
        bool first = true;
        for (const auto& element : elements) {
            if (!first)
                out += ',';
            first = false;
            new_line(indent + 2);
            append_value(out, element, layout, indent + 2);
        }
        if (!elements.empty())
            new_line(indent);
        out += ']';
        return;
    }
    }
}

template<typename Json> std::string write(const Json& value, Layout layout)
{
    std::string out;
    append_value(out, value, layout, 0);
    return out;
}

}

std::optional<Position> Document::position_of(const Ordered& node) const
{
    // The root itself moves with the document; its children live on the heap and stay put.
    if (&node == &m_root)
        return m_root_position;
    if (auto found = m_positions.find(&node); found != m_positions.end())
        return found->second;
    return std::nullopt;
}

Result<Document> parse(std::string_view text)
{
    const char* last_read = text.data();
    Builder builder(text, &last_read);
    TrackingIterator first(text.data(), &last_read);
    TrackingIterator last(text.data() + text.size(), &last_read);
    // The Builder is passed by pointer, so its error, root and positions can be read after the
    // parse.
    if (!Ordered::sax_parse(first, last, &builder))
        return Error(builder.error());

    Document document;
    // Moving the root keeps its children's heap addresses, so the map below, built on
    // document.m_root, stays valid when the Document itself is moved.
    document.m_root = std::move(builder.root());
    const auto& positions = builder.positions();
    // The first position is the root's, kept apart because the root's own address changes whenever
    // the Document moves.
    if (!positions.empty())
        document.m_root_position = positions.front();
    document.m_positions.reserve(positions.size());
    std::size_t next = 0;
    map_positions(document.m_root, positions, next, document.m_positions);
    // The root's map entry would go stale once the Document moves; position_of answers for the
    // root from m_root_position instead.
    document.m_positions.erase(&document.m_root);
    return document;
}

Error Decoder::at(const Ordered& node, std::string_view pointer, std::string_view message) const
{
    std::string text(message);
    // An empty pointer means the root; e.g. "expected a string at /name" followed by the line and
    // column when the node has a position.
    text += pointer.empty() ? " at the top level" : " at " + std::string(pointer);
    if (auto position = m_document.position_of(node))
        text += " (" + at_line_column(*position) + ")";
    return Error(std::move(text));
}

Error Decoder::mismatch(const Ordered& node, std::string_view pointer, std::string_view what) const
{
    return at(
        node, pointer, "expected " + std::string(what) + ", found " + std::string(kind_of(node)));
}

Result<bool> Decoder::boolean(const Ordered& node, std::string_view pointer) const
{
    if (!node.is_boolean())
        return mismatch(node, pointer, "a boolean");
    return node.get<bool>();
}

Result<std::string> Decoder::string(const Ordered& node, std::string_view pointer) const
{
    if (!node.is_string())
        return mismatch(node, pointer, "a string");
    return node.get_ref<const std::string&>();
}

Result<std::uint32_t> Decoder::u32(const Ordered& node, std::string_view pointer) const
{
    return integer<std::uint32_t>(*this, node, pointer, "an unsigned 32-bit integer");
}

Result<std::uint64_t> Decoder::u64(const Ordered& node, std::string_view pointer) const
{
    return integer<std::uint64_t>(*this, node, pointer, "an unsigned 64-bit integer");
}

Result<std::int32_t> Decoder::i32(const Ordered& node, std::string_view pointer) const
{
    return integer<std::int32_t>(*this, node, pointer, "a 32-bit integer");
}

Result<std::int64_t> Decoder::i64(const Ordered& node, std::string_view pointer) const
{
    return integer<std::int64_t>(*this, node, pointer, "a 64-bit integer");
}

Result<float> Decoder::f32(const Ordered& node, std::string_view pointer) const
{
    // Past the float range this is infinity; callers clamp.
    return static_cast<float>(TRY(f64(node, pointer)));
}

Result<double> Decoder::f64(const Ordered& node, std::string_view pointer) const
{
    // Integers convert to double, so values beyond 2^53 are rounded to the nearest double.
    if (node.is_number_float())
        return node.get<double>();
    if (node.is_number_unsigned())
        return static_cast<double>(node.get<std::uint64_t>());
    if (node.is_number_integer())
        return static_cast<double>(node.get<std::int64_t>());
    return mismatch(node, pointer, "a number");
}

Result<void> Decoder::expect_object(const Ordered& node, std::string_view pointer) const
{
    if (!node.is_object())
        return mismatch(node, pointer, "an object");
    return ok();
}

Result<void> Decoder::expect_array(const Ordered& node, std::string_view pointer) const
{
    if (!node.is_array())
        return mismatch(node, pointer, "an array");
    return ok();
}

std::string child_pointer(std::string_view pointer, std::string_view key)
{
    // Escapes as RFC 6901 requires, byte by byte: key "a/b" under "/x" gives "/x/a~1b", and "~"
    // becomes "~0".
    std::string result(pointer);
    result.reserve(pointer.size() + key.size() + 1);
    result += '/';
    for (char c : key) {
        if (c == '~')
            result += "~0";
        else if (c == '/')
            result += "~1";
        else
            result += c;
    }
    return result;
}

std::string child_pointer(std::string_view pointer, std::size_t index)
{
    // Array indices are appended in decimal: "/items" and 3 give "/items/3".
    return std::string(pointer) + '/' + std::to_string(index);
}

double f32_value(float value)
{
    // Infinity and NaN have no decimal form to round-trip, so they pass through as they are.
    if (!std::isfinite(value))
        return value;
    char buffer[32];
    // Writes the float's shortest decimal form and reads it back as a double, so 0.1f yields 0.1
    // rather than 0.100000001490116...; if reading fails, result keeps the plain widened value.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double result = value;
    std::from_chars(buffer, written.ptr, result);
    return result;
}

std::string write_compact(const Ordered& value) { return write(value, Layout::Compact); }
std::string write_compact(const Sorted& value) { return write(value, Layout::Compact); }
std::string write_pretty(const Ordered& value) { return write(value, Layout::Pretty); }
std::string write_pretty(const Sorted& value) { return write(value, Layout::Pretty); }

}
