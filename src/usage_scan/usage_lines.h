#pragma once

// Reading the usage out of one log line. Only the fields the scanner needs are looked at; a
// value counts only when it is a non-negative JSON integer (anything else counts as 0), except
// that a Codex event whose total_tokens is anything else is malformed and read as no event.
//
// Threads: a LineReader is used by one thread at a time.

#include "petcore/agent_work.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qm::usage_scan {

// The bytes a line may be searched for before it is parsed: a line without them carries no usage.
inline constexpr std::string_view codex_line_marker = "\"token_count\"";
inline constexpr std::string_view claude_line_marker = "\"usage\"";
inline constexpr std::string_view codex_session_marker = "\"session_meta\"";

// The first place at or after `begin` where `marker` (at least four bytes) starts and ends before
// `end`, or null. Logs are mostly lines without a marker: this is what a pass spends most on.
const char* find_marker(const char* begin, const char* end, std::string_view marker);

// More than this in one line is not credited: the limit of every token report.
inline constexpr std::uint64_t line_token_limit = petcore::token_report_limit;

// A Codex "token_count" event.
struct CodexUsage {
    // total_token_usage.total_tokens, when the event carries the cumulative record.
    std::optional<std::uint64_t> total;
    // A hash of the whole cumulative record, to recognise the same record in another file.
    std::uint64_t total_signature { 0 };
    // last_token_usage.total_tokens.
    std::uint64_t last { 0 };
};

// A Claude Code assistant line.
struct ClaudeUsage {
    // message.id; empty when the line has none. Valid until the reader's next call.
    std::string_view message_id;
    // input + output + cache creation + cache read tokens, saturating.
    std::uint64_t tokens { 0 };
    // The line's timestamp as a time key (see usage_cursors.h), 0 when unknown.
    std::uint64_t time_key { 0 };
};

class LineReader {
public:
    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    LineReader(LineReader&&) noexcept;
    LineReader& operator=(LineReader&&) noexcept;

    // The line must stay readable for `readable` bytes from its start (at least the line and 64
    // more: the parser reads ahead). Nothing when the line is not valid JSON or UTF-8, or is not
    // of the selected kind.
    std::optional<CodexUsage> codex(std::string_view line, std::size_t readable);
    // The session id (`payload.id`) of a Codex "session_meta" line. Valid until the next call.
    std::optional<std::string_view> codex_session(std::string_view line, std::size_t readable);
    std::optional<ClaudeUsage> claude(std::string_view line, std::size_t readable);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
};

// How many bytes a buffer must have beyond its data for LineReader.
std::size_t line_padding();

}
