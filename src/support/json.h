#pragma once

// Strict JSON reading and the two writers every state file goes through.
//
// nlohmann's typed getters convert silently (2.5 -> 2, -1 -> 4294967295, duplicate keys keep the
// last), so records are never read with them: `parse` builds a document on the SAX interface with
// its own checks and `Decoder` reads typed fields out of it, saying where a value went wrong.

#include "support/result.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::json {

// Records keep their declaration order; free-form objects (tool results, protocol replies) sort.
using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

struct Position {
    std::size_t line { 1 };
    std::size_t column { 1 };
};

// One parsed JSON text. Object members keep the order of the text. Numbers keep their lexical
// kind: "5" is an unsigned integer, "-5" an integer, "5.0", "1e3" and integers past the 64-bit
// range are floats (and so refused by every integer field).
class Document {
public:
    const Ordered& root() const { return m_root; }
    Ordered release_root() { return std::move(m_root); }

    // Where a value of this document's tree starts, if known.
    std::optional<Position> position_of(const Ordered& node) const;

private:
    friend Result<Document> parse(std::string_view text);
    Ordered m_root;
    // The root moves with the document, so its position is kept apart from its children's.
    std::optional<Position> m_root_position;
    std::unordered_map<const Ordered*, Position> m_positions;
};

// One JSON value and nothing after it but whitespace. Invalid UTF-8, duplicate keys, trailing text
// and syntax errors are refused with a message that carries line and column.
Result<Document> parse(std::string_view text);

enum class Nulls {
    Refused,
    Allowed,
};

// Reads typed values out of a document. Every error names the JSON pointer of the value and its
// line and column: "expected an unsigned 32-bit integer, found a float at /level (line 1, column
// 57)". An empty pointer (the document itself) reads "at the top level".
class Decoder {
public:
    explicit Decoder(const Document& document)
        : m_document(document)
    {
    }

    Result<bool> boolean(const Ordered& node, std::string_view pointer) const;
    Result<std::string> string(const Ordered& node, std::string_view pointer) const;
    Result<std::uint32_t> u32(const Ordered& node, std::string_view pointer) const;
    Result<std::uint64_t> u64(const Ordered& node, std::string_view pointer) const;
    Result<std::int32_t> i32(const Ordered& node, std::string_view pointer) const;
    Result<std::int64_t> i64(const Ordered& node, std::string_view pointer) const;
    // Any JSON number, integers included, narrowed to single precision (past its range: infinity).
    Result<float> f32(const Ordered& node, std::string_view pointer) const;
    Result<double> f64(const Ordered& node, std::string_view pointer) const;
    Result<void> expect_object(const Ordered& node, std::string_view pointer) const;
    Result<void> expect_array(const Ordered& node, std::string_view pointer) const;

    // "expected {what}, found {kind of node} at {pointer} (line L, column C)".
    Error mismatch(const Ordered& node, std::string_view pointer, std::string_view what) const;
    // "{message} at {pointer} (line L, column C)".
    Error at(const Ordered& node, std::string_view pointer, std::string_view message) const;

    const Document& document() const { return m_document; }

private:
    const Document& m_document;
};

// "/a/b" + key, escaping '~' and '/' as JSON pointers do.
std::string child_pointer(std::string_view pointer, std::string_view key);
std::string child_pointer(std::string_view pointer, std::size_t index);

// The double that the writers print as the shortest decimal form of this float: 0.8f is stored
// as 0.8 and written "0.8", 1.0f is written "1.0". Non-finite values stay non-finite (null).
double f32_value(float value);

// No whitespace at all. Doubles in their shortest round-trip form, always with a fractional part
// or exponent; non-finite numbers as null; invalid UTF-8 replaced by U+FFFD; non-ASCII written
// as it is.
std::string write_compact(const Ordered& value);
std::string write_compact(const Sorted& value);
// Two-space indent, "key": value, one member per line, no trailing newline.
std::string write_pretty(const Ordered& value);
std::string write_pretty(const Sorted& value);

}
