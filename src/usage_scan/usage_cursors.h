#pragma once

// What the usage scanner remembers between passes and runs (usage-cursors.json): one byte offset
// per log (`offsets`: the bytes at its start that are already counted), the small state that
// keeps the agents' repeated usage records from being counted twice, and the tokens found that
// the pet record may not hold yet.
//
// Threads: plain data; the scanner owns it.

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::usage_scan {

inline constexpr std::string_view cursors_file_name = "usage-cursors.json";

// Bounds of the de-duplication memory: a peer's logs may hold any number of messages.
inline constexpr std::size_t recent_message_limit = 4096;
inline constexpr std::size_t recent_total_limit = 1024;

// A Claude message already credited: its id's hash, the usage credited so far and its time.
struct CreditedMessage {
    std::uint64_t id_hash { 0 };
    std::uint64_t credited { 0 };
    // Its timestamp as the digits YYYYMMDDhhmmssmmm (UTC), 0 when unknown.
    std::uint64_t time_key { 0 };
    bool operator==(const CreditedMessage&) const = default;
};

// Recent Claude messages, oldest first, bounded by `recent_message_limit`.
class RecentMessages {
public:
    const CreditedMessage* find(std::uint64_t id_hash) const;
    // Raises the credited amount of a known message, or remembers a new one, forgetting the oldest
    // past the bound. Forgetting a message credited in an earlier pass moves the horizon up to its
    // time; one credited in this pass does not, as a pass over a long history meets the messages
    // in file order, not in time order.
    void credit(std::uint64_t id_hash, std::uint64_t credited, std::uint64_t time_key);
    void begin_pass() { m_pass_start = m_base + m_order.size(); }

    // Messages at or before this time were credited before (or predate the first run), even when
    // their ids are no longer remembered. 0: no horizon.
    std::uint64_t horizon() const { return m_horizon; }
    void set_horizon(std::uint64_t time_key) { m_horizon = time_key; }

    const std::deque<CreditedMessage>& entries() const { return m_order; }
    bool operator==(const RecentMessages& other) const
    {
        return m_order == other.m_order && m_horizon == other.m_horizon;
    }

private:
    std::deque<CreditedMessage> m_order;
    std::unordered_map<std::uint64_t, std::size_t>
        m_index; // id hash to position in m_order + m_base
    std::size_t m_base { 0 };
    // Position of the first message remembered in the current pass.
    std::size_t m_pass_start { 0 };
    std::uint64_t m_horizon { 0 };
};

// Recent Codex events (hashes of the session's id with the whole total_token_usage), oldest
// first. A forked or resumed session may replay its parent's events in a file of its own; they
// are found here, and only in the session they belong to.
class RecentTotals {
public:
    bool contains(std::uint64_t signature) const { return m_index.contains(signature); }
    void remember(std::uint64_t signature);
    const std::deque<std::uint64_t>& entries() const { return m_order; }
    bool operator==(const RecentTotals& other) const { return m_order == other.m_order; }

private:
    std::deque<std::uint64_t> m_order;
    std::unordered_map<std::uint64_t, std::size_t> m_index;
};

// Which file a path named when its cursor was set: another file renamed over it has another.
struct FileId {
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    bool operator==(const FileId&) const = default;
};

// Tokens that passes found and saved with the cursors, until the pet record says it holds them
// (petcore::Persisted::usage_scan_pass): saved first, credited second, a kill between the two
// saves loses none of them, and the pass's id keeps them from being credited twice.
struct PendingCredit {
    // Changes with every pass that adds tokens; 0 when nothing is pending.
    std::uint64_t pass { 0 };
    std::uint64_t codex { 0 };
    std::uint64_t claude { 0 };
    bool operator==(const PendingCredit&) const = default;
};

struct CursorState {
    // Log path text to the number of bytes already counted.
    std::unordered_map<std::string, std::uint64_t> offsets;
    // Log path text to the file its offset belongs to. Builds before this one neither read nor
    // write it; a path without one takes the file found there.
    std::unordered_map<std::string, FileId> file_ids;
    // Codex log path text to the last total_token_usage.total_tokens seen in it.
    std::unordered_map<std::string, std::uint64_t> codex_totals;
    RecentTotals codex_recent;
    RecentMessages claude_messages;
    PendingCredit pending;
    bool operator==(const CursorState&) const = default;
};

// The file's text, pretty-printed. Paths come out in no defined order.
std::string serialize_cursors(const CursorState&);

// `offsets` is required and must map paths to unsigned integers, else the text is unreadable.
// The file ids, the de-duplication keys and the pending credit are optional: a malformed one is
// dropped (the scanner rebuilds what it needs from the logs), which never makes it count a line
// twice by itself.
Result<CursorState> parse_cursors(std::string_view text);

enum class CursorsFile {
    Missing,
    Unreadable,
    Read,
};

struct LoadedCursors {
    CursorsFile file { CursorsFile::Missing };
    CursorState state;
};

LoadedCursors read_cursors(const std::filesystem::path& data_folder);

// Writes usage-cursors.json whole and atomically. False when the write failed.
bool save_usage_cursors(const std::filesystem::path& data_folder, const CursorState&);

// Stable 64-bit FNV-1a: the hashes are kept in the file, so they must not change between builds.
constexpr std::uint64_t stable_hash(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// "2025-06-01T12:34:56.789Z" as 20250601123456789; 0 for any other form.
std::uint64_t time_key_of(std::string_view iso_timestamp);
// The time key of a Unix time in milliseconds.
std::uint64_t time_key_of_unix_ms(std::uint64_t unix_ms);

}
