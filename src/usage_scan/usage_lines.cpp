#include "usage_scan/usage_lines.h"

#include "usage_scan/usage_cursors.h"

#include <limits>
#include <simdjson.h>

namespace qm::usage_scan {

namespace ondemand = simdjson::ondemand;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A non-negative JSON integer, else 0 (negative numbers, fractions, strings, null, absence).
std::uint64_t count_of(simdjson::simdjson_result<ondemand::value> field)
{
    ondemand::value value;
    if (field.get(value))
        return 0;
    ondemand::number_type type;
    if (value.get_number_type().get(type))
        return 0;
    if (type != ondemand::number_type::unsigned_integer && type != ondemand::number_type::signed_integer)
        return 0;
    std::uint64_t count = 0;
    if (value.get_uint64().get(count))
        return 0;
    return count;
}

bool string_field_is(ondemand::object& object, std::string_view key, std::string_view expected)
{
    std::string_view text;
    if (object.find_field_unordered(key).get_string().get(text))
        return false;
    return text == expected;
}

}

struct LineReader::Parser {
    ondemand::parser parser;
};

LineReader::LineReader()
    : m_parser(std::make_unique<Parser>())
{
}

LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

std::size_t line_padding() { return simdjson::SIMDJSON_PADDING; }

std::optional<CodexUsage> LineReader::codex(std::string_view line, std::size_t readable)
{
    ondemand::document document;
    if (m_parser->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), readable)).get(document))
        return std::nullopt;
    ondemand::object root;
    if (document.get_object().get(root))
        return std::nullopt;
    if (!string_field_is(root, "type", "event_msg"))
        return std::nullopt;
    ondemand::object payload;
    if (root.find_field_unordered("payload").get_object().get(payload))
        return std::nullopt;
    if (!string_field_is(payload, "type", "token_count"))
        return std::nullopt;

    CodexUsage usage;
    ondemand::object info;
    if (payload.find_field_unordered("info").get_object().get(info))
        return usage;
    ondemand::object total;
    if (!info.find_field_unordered("total_token_usage").get_object().get(total)) {
        std::uint64_t signature = stable_hash("total_token_usage");
        std::optional<std::uint64_t> total_tokens;
        for (auto field : total) {
            std::string_view key;
            if (field.unescaped_key().get(key))
                return std::nullopt;
            std::uint64_t count = count_of(field.value());
            if (key == "total_tokens")
                total_tokens = count;
            signature = (signature ^ stable_hash(key)) * 0x100000001b3ull;
            signature = (signature ^ count) * 0x100000001b3ull;
        }
        usage.total = total_tokens.value_or(0);
        usage.total_signature = signature;
    }
    ondemand::object last;
    if (!info.find_field_unordered("last_token_usage").get_object().get(last))
        usage.last = count_of(last.find_field_unordered("total_tokens"));
    return usage;
}

std::optional<ClaudeUsage> LineReader::claude(std::string_view line, std::size_t readable)
{
    ondemand::document document;
    if (m_parser->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), readable)).get(document))
        return std::nullopt;
    ondemand::object root;
    if (document.get_object().get(root))
        return std::nullopt;
    if (!string_field_is(root, "type", "assistant"))
        return std::nullopt;

    ClaudeUsage usage;
    std::string_view timestamp;
    if (!root.find_field_unordered("timestamp").get_string().get(timestamp))
        usage.time_key = time_key_of(timestamp);
    ondemand::object message;
    if (root.find_field_unordered("message").get_object().get(message))
        return usage;
    std::string_view id;
    if (!message.find_field_unordered("id").get_string().get(id))
        usage.message_id = id;
    ondemand::object counts;
    if (message.find_field_unordered("usage").get_object().get(counts))
        return usage;
    for (std::string_view key :
        { "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens" })
        usage.tokens = saturating_add(usage.tokens, count_of(counts.find_field_unordered(key)));
    return usage;
}

}
