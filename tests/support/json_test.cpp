/*
 * Tests for qm::json. parse turns text into a Document that keeps object members in text order and
 * records a line and column for each value. Decoder reads typed fields from that Document and
 * reports type or range mismatches with a JSON pointer and the value's position, and child_pointer
 * builds those pointers. write_compact and write_pretty print Ordered or Sorted values, with
 * floats in their shortest form, null for non-finite numbers and invalid UTF-8 replaced. The
 * helpers parsed and parse_error record a test failure on the unexpected outcome but still return
 * a value, so the later expectations run.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::json {
namespace {

// On an error this records the failure and returns an empty Document. Otherwise release_value
// moves the parsed document out of the result.
Document parsed(std::string_view text)
{
    auto document = parse(text);
    EXPECT_FALSE(document.is_error()) << text << ": " << document.error().message();
    return document.is_error() ? Document {} : document.release_value();
}

// Returns the error text, or an empty string when parsing succeeded, so the caller's starts_with
// checks then fail as well.
std::string parse_error(std::string_view text)
{
    auto document = parse(text);
    EXPECT_TRUE(document.is_error()) << text;
    return document.is_error() ? document.error().message() : std::string();
}

TEST(JsonParse, refuses_bad_texts_saying_where)
{
    struct Case {
        std::string_view text;
        std::string_view message; // the start of the error text
        std::string_view where;
    };
    // Columns are 1-based and count from the start of the line. For the first text, the second
    // "mood" key's opening quote is character 25. For "{\"a\": tru}", the error falls at column
    // 10, the character after the incomplete literal. For "{\"a\":1", it falls at column 7, just
    // past the end.
    const Case cases[] = {
        { R"({"name":"Bibo","mood":1,"mood":2})", "duplicate key \"mood\"",
            "at line 1, column 25" },
        { "{\n  \"a\": {\"x\": 1},\n  \"b\": {\"x\": 2, \"x\": 3}\n}", "duplicate key \"x\"",
            "at line 3, column 17" },
        { "{\"a\":1} x", "unexpected text after the JSON value", "at line 1, column 9" },
        { "1 2", "unexpected text after the JSON value", "at line 1, column 3" },
        { "[1]\n\n]", "unexpected text after the JSON value", "at line 3, column 1" },
        { "\"caf\xC3\"", "syntax error", "at line 1, column 6" },
        { "\"\xED\xA0\x80\"", "syntax error", "at line 1, column 3" },
        { "{\"a\": tru}", "syntax error", "at line 1, column 10" },
        { "[1,\n 2,,]", "syntax error", "at line 2, column 4" },
        { "{\"a\":1", "syntax error", "at line 1, column 7" },
        { "", "syntax error", "at line 1, column 1" },
        { "[1.5e999]", "number overflow", "at line 1, column 8" },
        { "\"a\tb\"", "syntax error", "at line 1, column 3" },
        { "{\"a\":1}\f", "unexpected text after the JSON value", "at line 1, column 8" },
        { "\"\\ud800\"", "syntax error", "at line 1, column 8" },
    };
    // Only the prefix and the suffix are checked, so the wording between them can change freely.
    for (const auto& test : cases) {
        std::string error = parse_error(test.text);
        EXPECT_TRUE(error.starts_with(test.message)) << test.text << " -> " << error;
        EXPECT_TRUE(error.ends_with(test.where)) << test.text << " -> " << error;
    }
}

TEST(JsonParse, error_texts_never_carry_broken_utf8)
{
    // The error text is written back as a JSON string. The output matches the plain quoted text
    // only if the writer had nothing to replace or escape in it.
    std::string error = parse_error("[\xC3]");
    std::string rewritten = write_compact(Ordered(error));
    EXPECT_EQ(rewritten, "\"" + error + "\"") << error;
}

TEST(JsonParse, refuses_nesting_too_deep_to_walk)
{
    // 100,000 opening brackets are refused, while exactly 512 levels still parse.
    EXPECT_TRUE(
        parse_error(std::string(100000, '[')).starts_with("nesting deeper than 512 levels"));
    std::string deep_enough = std::string(512, '[') + std::string(512, ']');
    EXPECT_FALSE(parse(deep_enough).is_error());
}

TEST(JsonParse, accepts_one_value_surrounded_by_whitespace)
{
    for (std::string_view text :
        { " \t\r\n{}\r\n", "\xEF\xBB\xBF{}", "0", "\"\"", "[]", "null", "-0", "{\"\":1}" })
        EXPECT_FALSE(parse(text).is_error()) << text;
}

TEST(JsonParse, keeps_members_in_text_order_and_numbers_in_their_kind)
{
    // 5 is kept as unsigned and -5 as a signed integer. 5.0 and 1e3 stay floats even though their
    // values are whole. 18446744073709551616, one more than the largest 64-bit unsigned value,
    // becomes a float.
    Document document
        = parsed(R"({"z":5,"a":-5,"m":5.0,"e":1e3,"big":18446744073709551616,"s":"\u00e9\n"})");
    const Ordered& root = document.root();
    std::vector<std::string> keys;
    for (const auto& [key, value] : root.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "z", "a", "m", "e", "big", "s" }));
    EXPECT_TRUE(root["z"].is_number_unsigned());
    EXPECT_EQ(root["a"].type(), nlohmann::json::value_t::number_integer);
    EXPECT_TRUE(root["m"].is_number_float());
    EXPECT_TRUE(root["e"].is_number_float());
    EXPECT_TRUE(root["big"].is_number_float());
    EXPECT_EQ(root["s"], "\xC3\xA9\n");
}

TEST(JsonParse, knows_where_each_value_starts)
{
    Document document
        = parsed("{\n  \"a\": [1, \"x\\\"y\", true],\n  \"b\": {\"c\": -2.5e1}, \"é\": null\n}");
    const Ordered& root = document.root();
    struct Case {
        const Ordered* node;
        Position position;
    };
    const Case cases[] = {
        { &root, { 1, 1 } },
        { &root["a"], { 2, 8 } },
        { &root["a"][0], { 2, 9 } },
        { &root["a"][1], { 2, 12 } },
        { &root["a"][2], { 2, 20 } },
        { &root["b"], { 3, 8 } },
        { &root["b"]["c"], { 3, 14 } },
        { &root["é"], { 3, 28 } },
    };
    for (const auto& test : cases) {
        auto position = document.position_of(*test.node);
        ASSERT_TRUE(position.has_value()) << test.node->dump();
        EXPECT_EQ(position->line, test.position.line) << test.node->dump();
        EXPECT_EQ(position->column, test.position.column) << test.node->dump();
    }
    // This value equals root["a"][0] yet has no position, so position_of goes by which node it is
    // given, not by its value.
    Ordered elsewhere = 1;
    EXPECT_FALSE(document.position_of(elsewhere).has_value());
}

TEST(JsonParse, finds_duplicates_in_large_objects_too)
{
    std::string text = "{";
    for (int i = 0; i < 100; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_FALSE(parse(text + "\"last\":0}").is_error());
    // With 100 members before it, the duplicate of k7 is still found.
    EXPECT_TRUE(parse_error(text + "\"k7\":0}").starts_with("duplicate key \"k7\""));
}

TEST(JsonDecoder, integer_fields_refuse_everything_but_integers_in_range)
{
    struct Case {
        std::string_view value;
        std::string_view found;
    };
    // 5.0 and 1e3 are refused as floats even though their values are whole.
    const Case u32_refusals[] = {
        { "1.5", "found a float" },
        { "5.0", "found a float" },
        { "1e3", "found a float" },
        { "-1", "found -1" },
        { "4294967296", "found 4294967296" },
        { "null", "found null" },
        { "\"5\"", "found a string" },
        { "true", "found a boolean" },
        { "[5]", "found an array" },
    };
    for (const auto& test : u32_refusals) {
        Document document = parsed("{\"level\": " + std::string(test.value) + "}");
        auto value = Decoder(document).u32(document.root()["level"], "/level");
        ASSERT_TRUE(value.is_error()) << test.value;
        // The message is the expected type, what was found, the pointer, then the position. Column
        // 11 is where the value starts after {"level": .
        EXPECT_EQ(value.error().message(),
            "expected an unsigned 32-bit integer, " + std::string(test.found)
                + " at /level (line 1, column 11)");
    }

    // 2^64 parses as a float, so u64 reports a float. 18446744073709551615 is too big for i64,
    // -9223372036854775809 is below i64's range, 2147483648 is above i32's, and -1 is negative for
    // u64.
    Document document = parsed(
        "[18446744073709551616, 18446744073709551615, -9223372036854775809, 2147483648, -1]");
    Decoder decoder(document);
    const Ordered& root = document.root();
    EXPECT_EQ(decoder.u64(root[0], "/0").error().message(),
        "expected an unsigned 64-bit integer, found a float at /0 (line 1, column 2)");
    EXPECT_EQ(decoder.i64(root[1], "/1").error().message(),
        "expected a 64-bit integer, found 18446744073709551615 at /1 (line 1, column 24)");
    EXPECT_TRUE(decoder.i64(root[2], "/2").is_error());
    EXPECT_TRUE(decoder.i32(root[3], "/3").is_error());
    EXPECT_TRUE(decoder.u64(root[4], "/4").is_error());
}

TEST(JsonDecoder, integer_fields_accept_their_whole_range)
{
    Document document = parsed("[0, 4294967295, 18446744073709551615, -2147483648, 2147483647, "
                               "-9223372036854775808, 9223372036854775807, -0]");
    Decoder decoder(document);
    const Ordered& root = document.root();
    EXPECT_EQ(decoder.u32(root[0], "/0").value(), 0u);
    EXPECT_EQ(decoder.u32(root[1], "/1").value(), 4294967295u);
    EXPECT_EQ(decoder.u64(root[2], "/2").value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decoder.i32(root[3], "/3").value(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(decoder.i32(root[4], "/4").value(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(decoder.i64(root[5], "/5").value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decoder.i64(root[6], "/6").value(), std::numeric_limits<std::int64_t>::max());
    // -0 parses to a zero that u32 accepts.
    EXPECT_EQ(decoder.u32(root[7], "/7").value(), 0u);
}

TEST(JsonDecoder, float_fields_take_any_number_and_overflow_to_infinity)
{
    Document document = parsed("[1, 0.8, 1e39, -1e39, -3, \"1\", null]");
    Decoder decoder(document);
    const Ordered& root = document.root();
    EXPECT_EQ(decoder.f32(root[0], "/0").value(), 1.0f);
    EXPECT_EQ(decoder.f32(root[1], "/1").value(), 0.8f);
    // 1e39 is beyond float's range, so f32 gives ±infinity while f64 keeps 1e39.
    EXPECT_EQ(decoder.f32(root[2], "/2").value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(decoder.f32(root[3], "/3").value(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(decoder.f64(root[2], "/2").value(), 1e39);
    EXPECT_EQ(decoder.f64(root[4], "/4").value(), -3.0);
    EXPECT_EQ(decoder.f32(root[5], "/5").error().message(),
        "expected a number, found a string at /5 (line 1, column 27)");
    EXPECT_EQ(decoder.f64(root[6], "/6").error().message(),
        "expected a number, found null at /6 (line 1, column 32)");
}

TEST(JsonDecoder, other_fields_check_their_type)
{
    Document document = parsed(R"({"b": true, "s": "x", "o": {}, "a": [], "n": null})");
    Decoder decoder(document);
    const Ordered& root = document.root();
    EXPECT_TRUE(decoder.boolean(root["b"], "/b").value());
    EXPECT_EQ(decoder.string(root["s"], "/s").value(), "x");
    EXPECT_FALSE(decoder.expect_object(root["o"], "/o").is_error());
    EXPECT_FALSE(decoder.expect_array(root["a"], "/a").is_error());
    EXPECT_EQ(decoder.boolean(root["n"], "/n").error().message(),
        "expected a boolean, found null at /n (line 1, column 46)");
    EXPECT_EQ(decoder.string(root["o"], "/o").error().message(),
        "expected a string, found an object at /o (line 1, column 28)");
    EXPECT_EQ(decoder.expect_object(root["a"], "/a").error().message(),
        "expected an object, found an array at /a (line 1, column 37)");
    // The empty pointer is reported as "the top level".
    EXPECT_EQ(decoder.expect_array(root, "").error().message(),
        "expected an array, found an object at the top level (line 1, column 1)");
    // at builds an Error that carries the given message at the node's pointer and position.
    EXPECT_EQ(decoder.at(root, "", "missing required key \"updated\"").message(),
        "missing required key \"updated\" at the top level (line 1, column 1)");
}

TEST(JsonDecoder, positions_survive_moving_the_document)
{
    auto result = parse("  {\"a\": [true]}");
    ASSERT_FALSE(result.is_error());
    Document document = result.release_value();
    Decoder decoder(document);
    // The Decoder is built after the Document has left the Result, and positions are still found.
    // The two leading spaces put the root at column 3.
    EXPECT_EQ(decoder.string(document.root()["a"][0], "/a/0").error().message(),
        "expected a string, found a boolean at /a/0 (line 1, column 10)");
    EXPECT_EQ(decoder.expect_array(document.root(), "").error().message(),
        "expected an array, found an object at the top level (line 1, column 3)");
}

TEST(JsonPointer, escapes_tilde_and_slash)
{
    EXPECT_EQ(child_pointer("", "mood"), "/mood");
    // ~ becomes ~0 and / becomes ~1, so "b/c~d" is written as "b~1c~0d".
    EXPECT_EQ(child_pointer("/a", "b/c~d"), "/a/b~1c~0d");
    EXPECT_EQ(child_pointer("/items", std::size_t { 3 }), "/items/3");
}

TEST(JsonWriter, writes_floats_in_their_shortest_form)
{
    struct Case {
        double value;
        std::string_view text;
    };
    // f32_value widens a float so that it prints in the float's shortest form, for example 0.8f
    // prints as "0.8". Whole values keep ".0", and infinities and NaN print as null.
    const Case cases[] = {
        { f32_value(0.8f), "0.8" },
        { f32_value(1.0f), "1.0" },
        { f32_value(1e20f), "1e+20" },
        { f32_value(0.1f), "0.1" },
        { f32_value(-2.5f), "-2.5" },
        { f32_value(100.0f), "100.0" },
        { 0.1, "0.1" },
        { 1e-7, "1e-07" },
        { -0.0, "-0.0" },
        { 5e-324, "5e-324" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { f32_value(std::numeric_limits<float>::infinity()), "null" },
    };
    for (const auto& test : cases)
        EXPECT_EQ(write_compact(Ordered(test.value)), test.text) << test.value;
    // Narrowing back gives the same float, and infinity and NaN survive the widening.
    EXPECT_EQ(static_cast<float>(f32_value(0.8f)), 0.8f);
    EXPECT_TRUE(std::isinf(f32_value(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(f32_value(std::numeric_limits<float>::quiet_NaN())));
}

TEST(JsonWriter, writes_integers_in_decimal)
{
    Ordered value = { 0, -1, std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::int64_t>::min() };
    // Both 64-bit extremes are printed in full decimal, with no exponent.
    EXPECT_EQ(write_compact(value), "[0,-1,18446744073709551615,-9223372036854775808]");
}

TEST(JsonWriter, writes_nested_values_compact_and_pretty)
{
    Ordered value = Ordered::object();
    value["name"] = "Bibo";
    value["tags"] = { 1, "two", nullptr, true };
    value["empty_object"] = Ordered::object();
    value["empty_array"] = Ordered::array();
    value["inner"]
        = { { "b", { { "c", false } } }, { "a", Ordered::array({ Ordered::object() }) } };

    EXPECT_EQ(write_compact(value),
        R"({"name":"Bibo","tags":[1,"two",null,true],"empty_object":{},"empty_array":[],)"
        R"("inner":{"b":{"c":false},"a":[{}]}})");
    // Pretty output indents two spaces per level and puts each element on its own line, while
    // empty containers stay as {} and [].
    EXPECT_EQ(write_pretty(value), R"({
  "name": "Bibo",
  "tags": [
    1,
    "two",
    null,
    true
  ],
  "empty_object": {},
  "empty_array": [],
  "inner": {
    "b": {
      "c": false
    },
    "a": [
      {}
    ]
  }
})");
    // Scalars and empty containers print the same as in compact form.
    EXPECT_EQ(write_pretty(Ordered("x")), "\"x\"");
    EXPECT_EQ(write_pretty(Ordered::array()), "[]");
}

TEST(JsonWriter, sorted_values_come_out_by_key_and_ordered_ones_as_inserted)
{
    Ordered ordered = Ordered::object();
    Sorted sorted = Sorted::object();
    for (const char* key : { "zeta", "alpha", "mid" }) {
        ordered[key] = 1;
        sorted[key] = 1;
    }
    // Ordered writes keys in insertion order, while Sorted writes them by key in both forms.
    EXPECT_EQ(write_compact(ordered), R"({"zeta":1,"alpha":1,"mid":1})");
    EXPECT_EQ(write_compact(sorted), R"({"alpha":1,"mid":1,"zeta":1})");
    EXPECT_EQ(write_pretty(sorted), "{\n  \"alpha\": 1,\n  \"mid\": 1,\n  \"zeta\": 1\n}");
}

TEST(JsonWriter, escapes_strings_and_replaces_invalid_utf8)
{
    struct Case {
        std::string_view value;
        std::string_view text;
    };
    const Case cases[] = {
        { "quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")" },
        { "\n\t\r\b\f", R"("\n\t\r\b\f")" },
        { std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")" },
        { "\x7f", "\"\x7f\"" },
        { "小鼠 é 🐹", "\"小鼠 é 🐹\"" },
        { "a\xFF"
          "b",
            "\"a\xEF\xBF\xBD"
            "b\"" },
        { "\xC3", "\"\xEF\xBF\xBD\"" },
        { "\xE2\x82"
          "x",
            "\"\xEF\xBF\xBD"
            "x\"" }, // truncated sequence: one replacement
        { "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" }, // encoded surrogate
        { "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"" },                 // overlong '/'
        { "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" },
    };
    for (const auto& test : cases) {
        std::string value(test.value);
        EXPECT_EQ(write_compact(Ordered(value)), test.text) << value;
        // Whatever the writer produces must parse again.
        EXPECT_FALSE(parse(write_compact(Ordered(value))).is_error()) << value;
    }
    Ordered keyed = { { "bad\xFFkey", 1 } };
    // Keys get the same replacement as values.
    EXPECT_EQ(write_compact(keyed), "{\"bad\xEF\xBF\xBDkey\":1}");
}

TEST(JsonWriter, round_trips_a_parsed_document)
{
    const std::string compact
        = R"({"name":"Bibo \"小鼠\"","level":7,"mood":0.8,"exp":-12,"big":18446744073709551616.0,)"
          R"("items":[{"id":"acorn","count":4294967295},[],{}],"ok":true,"gone":null})";
    Document document = parsed(compact);
    EXPECT_EQ(write_compact(document.root()), compact);
    std::string pretty = write_pretty(document.root());
    Document again = parsed(pretty);
    // The pretty text parses back to an equal value and rewrites to the same compact and pretty
    // texts.
    EXPECT_EQ(again.root(), document.root());
    EXPECT_EQ(write_compact(again.root()), compact);
    EXPECT_EQ(write_pretty(again.root()), pretty);
}

}
}
