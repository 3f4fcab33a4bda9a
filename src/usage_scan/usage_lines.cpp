/*
 * Pulls token usage out of single JSON lines of Codex and Claude Code session logs, and finds
 * fixed markers in raw log text. find_marker picks an AVX2 or SSE2 scan on x86-64 once per
 * process, or memmem elsewhere. LineReader keeps one simdjson on-demand parser and reuses it
 * across lines; each method parses its line from scratch, so the methods can be called in any
 * order. Callers leave line_padding() readable bytes after each line.
 */
#include "usage_scan/usage_lines.h"

#include "usage_scan/usage_cursors.h"

#include <cstring>
#include <limits>
#include <simdjson.h>
#include <string.h>
#if defined(__x86_64__)
#    include <immintrin.h>
#endif

namespace qm::usage_scan {

namespace ondemand = simdjson::ondemand;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Clamps at the top instead of wrapping: max - 1 plus 5 gives max, so a very large count
    // cannot make the sum small.
    return b > std::numeric_limits<std::uint64_t>::max() - a
        ? std::numeric_limits<std::uint64_t>::max()
        : a + b;
}

// A non-negative JSON integer, or nothing (negative numbers, fractions, strings, null, absence).
std::optional<std::uint64_t> valid_count(simdjson::simdjson_result<ondemand::value> field)
{
    ondemand::value value;
    if (field.get(value))
        return std::nullopt;
    ondemand::number_type type;
    if (value.get_number_type().get(type))
        return std::nullopt;
    // Signed integers are let through so that get_uint64 decides: 12 passes and -3 fails there.
    // Values such as 3.0, 1e3 or an integer too big for 64 bits have other number types and give
    // nothing.
    if (type != ondemand::number_type::unsigned_integer
        && type != ondemand::number_type::signed_integer)
        return std::nullopt;
    std::uint64_t count = 0;
    if (value.get_uint64().get(count))
        return std::nullopt;
    return count;
}

// A non-negative JSON integer, else 0.
std::uint64_t count_of(simdjson::simdjson_result<ondemand::value> field)
{
    return valid_count(field).value_or(0);
}

// The keys Codex writes in a usage record, hashed once.
std::uint64_t key_hash(std::string_view key)
{
    // Gives the same value as stable_hash(key) for every key; the five usual keys are simply
    // hashed at compile time. The signatures saved in the cursors file depend on that value
    // staying the same.
    static constexpr std::string_view keys[] = { "input_tokens", "cached_input_tokens",
        "output_tokens", "reasoning_output_tokens", "total_tokens" };
    static constexpr std::uint64_t hashes[] = { stable_hash(keys[0]), stable_hash(keys[1]),
        stable_hash(keys[2]), stable_hash(keys[3]), stable_hash(keys[4]) };
    for (std::size_t i = 0; i < std::size(keys); ++i)
        if (key == keys[i])
            return hashes[i];
    return stable_hash(key);
}

bool string_field_is(ondemand::object& object, std::string_view key, std::string_view expected)
{
    std::string_view text;
    // A missing field, a field that is not a string, or a string with other text all count as no
    // match.
    if (object.find_field_unordered(key).get_string().get(text))
        return false;
    return text == expected;
}

}

namespace {

const char* find_marker_rest(const char* at, const char* end, std::string_view marker)
{
    return static_cast<const char*>(
        ::memmem(at, static_cast<std::size_t>(end - at), marker.data(), marker.size()));
}

#if defined(__x86_64__)
// Sixteen or thirty-two places at a time, where the marker's first two and last bytes all match:
// its quotes alone are too common to tell anything, and its first letter alone starts words of
// the text around. libc's memmem goes about a byte at a time here.
const char* find_marker_sse2(const char* at, const char* end, std::string_view marker)
{
    const std::size_t size = marker.size();
    const __m128i first = _mm_set1_epi8(marker[0]);
    const __m128i second = _mm_set1_epi8(marker[1]);
    const __m128i last = _mm_set1_epi8(marker[size - 1]);
    auto load
        = [](const char* from) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); };
    // Loads reach up to at + size + 14, so the loop needs size + 16 bytes left. The rest,
    // including a marker that starts in the last bytes, is handed to memmem.
    while (static_cast<std::size_t>(end - at) >= size + 16) {
        __m128i matches
            = _mm_and_si128(_mm_cmpeq_epi8(load(at), first), _mm_cmpeq_epi8(load(at + 1), second));
        matches = _mm_and_si128(matches, _mm_cmpeq_epi8(load(at + size - 1), last));
        // Each set bit is a start whose first two bytes and last byte match, and clearing the
        // lowest bit checks them in address order, so the earliest full match wins. The memcmp
        // covers the middle size - 3 bytes, so the marker needs at least three bytes.
        for (auto candidates = static_cast<unsigned>(_mm_movemask_epi8(matches)); candidates;
             candidates &= candidates - 1) {
            const char* start = at + __builtin_ctz(candidates);
            if (std::memcmp(start + 2, marker.data() + 2, size - 3) == 0)
                return start;
        }
        at += 16;
    }
    return find_marker_rest(at, end, marker);
}

__attribute__((target("avx2"))) const char* find_marker_avx2(
    const char* at, const char* end, std::string_view marker)
{
    const std::size_t size = marker.size();
    const __m256i first = _mm256_set1_epi8(marker[0]);
    const __m256i second = _mm256_set1_epi8(marker[1]);
    const __m256i last = _mm256_set1_epi8(marker[size - 1]);
    while (static_cast<std::size_t>(end - at) >= size + 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + size - 1));
        __m256i matches
            = _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(next, second));
        matches = _mm256_and_si256(matches, _mm256_cmpeq_epi8(tail, last));
        for (auto candidates = static_cast<unsigned>(_mm256_movemask_epi8(matches)); candidates;
             candidates &= candidates - 1) {
            const char* start = at + __builtin_ctz(candidates);
            if (std::memcmp(start + 2, marker.data() + 2, size - 3) == 0)
                return start;
        }
        at += 32;
    }
    // What is left after the 32-byte steps goes to the SSE2 scan, then on to memmem.
    return find_marker_sse2(at, end, marker);
}
#endif

}

const char* find_marker(const char* begin, const char* end, std::string_view marker)
{
#if defined(__x86_64__)
    // Chosen on the first call and kept, since the static is initialized once; the AVX2 scan runs
    // only where the processor reports AVX2.
    static const auto find = __builtin_cpu_supports("avx2") ? find_marker_avx2 : find_marker_sse2;
    return find(begin, end, marker);
#else
    return find_marker_rest(begin, end, marker);
#endif
}

// Keeps the simdjson parser out of the header; the unique_ptr keeps LineReader movable, and one
// parser is reused across lines.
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

// A line with fewer readable bytes than this after its end makes iterate fail, which each method
// below turns into no record.
std::size_t line_padding() { return simdjson::SIMDJSON_PADDING; }

std::optional<CodexUsage> LineReader::codex(std::string_view line, std::size_t readable)
{
    ondemand::document document;
    // Any parse error, or a line that is not an object, gives nothing rather than an error.
    if (m_parser->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), readable))
            .get(document))
        return std::nullopt;
    ondemand::object root;
    if (document.get_object().get(root))
        return std::nullopt;
    // Only event_msg lines whose payload type is token_count are usage records.
    if (!string_field_is(root, "type", "event_msg"))
        return std::nullopt;
    ondemand::object payload;
    if (root.find_field_unordered("payload").get_object().get(payload))
        return std::nullopt;
    if (!string_field_is(payload, "type", "token_count"))
        return std::nullopt;

    CodexUsage usage;
    ondemand::object info;
    // A token_count event without an info object is still a record, with no total and no last
    // count.
    if (payload.find_field_unordered("info").get_object().get(info))
        return usage;
    ondemand::object total;
    if (!info.find_field_unordered("total_token_usage").get_object().get(total)) {
        // Starts from the hash of the record's name, then folds each key's hash and its count in,
        // FNV-1a style, in the order the fields appear. Two records match only when every key and
        // count match in the same order. A field other than total_tokens that is missing or
        // invalid counts as 0.
        std::uint64_t signature = stable_hash("total_token_usage");
        std::optional<std::uint64_t> total_tokens;
        for (auto field : total) {
            std::string_view key;
            if (field.unescaped_key().get(key))
                return std::nullopt;
            std::uint64_t count = 0;
            if (key == "total_tokens") {
                total_tokens = valid_count(field.value());
                // A cumulative record without a usable total is no record: taken as a total of
                // 0 it would make the next real one count whole.
                if (!total_tokens)
                    return std::nullopt;
                count = *total_tokens;
            } else {
                count = count_of(field.value());
            }
            signature = (signature ^ key_hash(key)) * 0x100000001b3ull;
            signature = (signature ^ count) * 0x100000001b3ull;
        }
        if (!total_tokens)
            return std::nullopt;
        usage.total = total_tokens;
        usage.total_signature = signature;
    }
    ondemand::object last;
    // When last_token_usage is present, its total must be a valid count, else the whole line gives
    // nothing; when it is absent, last stays empty.
    if (!info.find_field_unordered("last_token_usage").get_object().get(last)) {
        auto last_tokens = valid_count(last.find_field_unordered("total_tokens"));
        if (!last_tokens)
            return std::nullopt;
        usage.last = *last_tokens;
    }
    return usage;
}

std::optional<std::string_view> LineReader::codex_session(
    std::string_view line, std::size_t readable)
{
    ondemand::document document;
    if (m_parser->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), readable))
            .get(document))
        return std::nullopt;
    ondemand::object root;
    if (document.get_object().get(root))
        return std::nullopt;
    if (!string_field_is(root, "type", "session_meta"))
        return std::nullopt;
    ondemand::object payload;
    if (root.find_field_unordered("payload").get_object().get(payload))
        return std::nullopt;
    std::string_view id;
    // An empty id counts as no session.
    if (payload.find_field_unordered("id").get_string().get(id) || id.empty())
        return std::nullopt;
    return id;
}

std::optional<ClaudeUsage> LineReader::claude(std::string_view line, std::size_t readable)
{
    ondemand::document document;
    if (m_parser->parser.iterate(simdjson::padded_string_view(line.data(), line.size(), readable))
            .get(document))
        return std::nullopt;
    ondemand::object root;
    if (document.get_object().get(root))
        return std::nullopt;

    // Looked up in the order Claude Code writes the fields (the message, then its type and time),
    // so that the parser goes over the long message once.
    ClaudeUsage usage;
    ondemand::object message;
    if (!root.find_field_unordered("message").get_object().get(message)) {
        std::string_view id;
        if (!message.find_field_unordered("id").get_string().get(id))
            usage.message_id = id;
        ondemand::object counts;
        if (!message.find_field_unordered("usage").get_object().get(counts)) {
            // Sums the four counts with saturation; a missing or invalid one adds 0, so a usage
            // object with none of them gives 0 tokens.
            for (std::string_view key : { "input_tokens", "cache_creation_input_tokens",
                     "cache_read_input_tokens", "output_tokens" })
                usage.tokens
                    = saturating_add(usage.tokens, count_of(counts.find_field_unordered(key)));
        }
    }
    // The message fields were already read, and a line that is not an assistant message drops them
    // here.
    if (!string_field_is(root, "type", "assistant"))
        return std::nullopt;
    std::string_view timestamp;
    // A missing timestamp leaves time_key at 0, and time_key_of gives 0 for any other form too.
    if (!root.find_field_unordered("timestamp").get_string().get(timestamp))
        usage.time_key = time_key_of(timestamp);
    return usage;
}

}
