/*
 * Turns the usage scanner's cursor state into the text of usage-cursors.json and back, and keeps
 * the two bounded de-duplication memories. serialize_cursors writes the JSON by hand, with helpers
 * that format hashes as 16 hex digits, file ids as device:inode and Claude messages as
 * hash/credited/time. parse_cursors requires the offsets and hands every other key to read_extras,
 * which takes each key whole or not at all. read_cursors and save_usage_cursors wrap these with
 * the file read and the atomic write, and the time-key functions turn timestamps into numbers that
 * sort in time order.
 */
#include "usage_scan/usage_cursors.h"

#include "support/files.h"
#include "support/json.h"

#include <charconv>
#include <ctime>

namespace qm::usage_scan {

namespace {

// Fixed width, lower-case hex: 255 gives "ff", padded to "00000000000000ff". Sixteen digits always
// hold a 64-bit value, so to_chars has room.
std::string hex64(std::uint64_t value)
{
    char buffer[17];
    auto [end, error] = std::to_chars(buffer, buffer + 16, value, 16);
    (void)error;
    std::string text(buffer, end);
    return std::string(16 - text.size(), '0') + text;
}

// The whole text must be one number. Empty text, "12x" or a leading sign for an unsigned target
// all fail, so a damaged entry is rejected rather than half read.
template<typename T> bool read_number(std::string_view text, T& out, int base = 10)
{
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "hash/credited/time" as the file keeps a remembered message.
std::string message_text(const CreditedMessage& message)
{
    return hex64(message.id_hash) + "/" + std::to_string(message.credited) + "/"
        + std::to_string(message.time_key);
}

// Splits at the first two slashes and takes everything after the second as the time, so
// "ff/120/20250601123456789" reads back, while a third slash leaves the time unreadable.
std::optional<CreditedMessage> message_of(std::string_view text)
{
    auto first = text.find('/');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = text.find('/', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    CreditedMessage message;
    if (!read_number(text.substr(0, first), message.id_hash, 16)
        || !read_number(text.substr(first + 1, second - first - 1), message.credited)
        || !read_number(text.substr(second + 1), message.time_key))
        return std::nullopt;
    return message;
}

// "device:inode" as the file keeps a file id.
std::string file_id_text(const FileId& id)
{
    return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

// Reverses file_id_text: "2049:131" gives device 2049 and inode 131. A missing colon or a
// non-number on either side gives nothing.
std::optional<FileId> file_id_of(std::string_view text)
{
    auto colon = text.find(':');
    FileId id;
    if (colon == std::string_view::npos || !read_number(text.substr(0, colon), id.device)
        || !read_number(text.substr(colon + 1), id.inode))
        return std::nullopt;
    return id;
}

// The optional keys: each is taken only when it is wholly well-formed.
void read_extras(const json::Ordered& root, CursorState& state)
{
    // Each block builds into a local and moves it into the state only after every entry has
    // parsed. One bad entry therefore leaves that key at its empty default rather than half
    // filled.
    if (auto ids = root.find("file_ids"); ids != root.end() && ids->is_object()) {
        std::unordered_map<std::string, FileId> read;
        bool well_formed = true;
        for (auto& [path, value] : ids->items()) {
            auto id = value.is_string() ? file_id_of(value.get_ref<const std::string&>())
                                        : std::nullopt;
            if (!id) {
                well_formed = false;
                break;
            }
            read[path] = *id;
        }
        if (well_formed)
            state.file_ids = std::move(read);
    }
    if (auto totals = root.find("codex_totals"); totals != root.end() && totals->is_object()) {
        std::unordered_map<std::string, std::uint64_t> read;
        bool well_formed = true;
        for (auto& [path, value] : totals->items()) {
            if (!value.is_number_unsigned()) {
                well_formed = false;
                break;
            }
            read[path] = value.get<std::uint64_t>();
        }
        if (well_formed)
            state.codex_totals = std::move(read);
    }
    if (auto recent = root.find("codex_recent"); recent != root.end() && recent->is_array()) {
        RecentTotals read;
        bool well_formed = true;
        for (auto& item : *recent) {
            std::uint64_t signature = 0;
            if (!item.is_string()
                || !read_number(item.get_ref<const std::string&>(), signature, 16)) {
                well_formed = false;
                break;
            }
            read.remember(signature);
        }
        if (well_formed)
            state.codex_recent = std::move(read);
    }
    if (auto pending = root.find("pending_credit"); pending != root.end() && pending->is_object()) {
        PendingCredit read;
        bool well_formed = true;
        for (auto& [key, value] : pending->items()) {
            // Only the three known keys are accepted. An unknown key or a non-integer value drops
            // the whole pending credit, while a missing key just leaves that field 0.
            std::uint64_t* field = key == "pass" ? &read.pass
                : key == "Codex"                 ? &read.codex
                : key == "Claude"                ? &read.claude
                                                 : nullptr;
            if (!field || !value.is_number_unsigned()) {
                well_formed = false;
                break;
            }
            *field = value.get<std::uint64_t>();
        }
        if (well_formed)
            state.pending = read;
    }
    if (auto messages = root.find("claude_messages");
        messages != root.end() && messages->is_array()) {
        RecentMessages read;
        bool well_formed = true;
        for (auto& item : *messages) {
            auto message
                = item.is_string() ? message_of(item.get_ref<const std::string&>()) : std::nullopt;
            if (!message) {
                well_formed = false;
                break;
            }
            // Crediting in file order rebuilds the oldest-first order and the index; a repeated
            // hash only raises its credited amount.
            read.credit(message->id_hash, message->credited, message->time_key);
        }
        // Marks every loaded message as credited in an earlier pass, so evicting one of them later
        // raises the horizon.
        read.begin_pass();
        auto horizon = root.find("claude_horizon");
        if (horizon != root.end() && horizon->is_number_unsigned())
            read.set_horizon(std::max(read.horizon(), horizon->get<std::uint64_t>()));
        if (well_formed)
            state.claude_messages = std::move(read);
    }
}

}

const CreditedMessage* RecentMessages::find(std::uint64_t id_hash) const
{
    // m_index holds absolute positions counted from the first message ever remembered, and m_base
    // is how many were dropped from the front. For example, after 4097 new ids m_base is 1, so the
    // message at position 10 sits at index 9.
    auto found = m_index.find(id_hash);
    if (found == m_index.end())
        return nullptr;
    return &m_order[found->second - m_base];
}

void RecentMessages::credit(std::uint64_t id_hash, std::uint64_t credited, std::uint64_t time_key)
{
    // A known id keeps its first time_key and the larger of the two credited amounts, and its
    // place in the order does not move.
    if (auto found = m_index.find(id_hash); found != m_index.end()) {
        auto& entry = m_order[found->second - m_base];
        entry.credited = std::max(entry.credited, credited);
        return;
    }
    m_index.emplace(id_hash, m_base + m_order.size());
    m_order.push_back({ id_hash, credited, time_key });
    // Evicts from the front until the bound holds. The front's absolute position is m_base; when
    // that is below m_pass_start the message came from an earlier pass, and only then is the
    // horizon raised to its time.
    while (m_order.size() > recent_message_limit) {
        if (m_base < m_pass_start)
            m_horizon = std::max(m_horizon, m_order.front().time_key);
        m_index.erase(m_order.front().id_hash);
        m_order.pop_front();
        ++m_base;
    }
}

void RecentTotals::remember(std::uint64_t signature)
{
    // A known signature keeps its place, so a repeat does not delay its eviction. The map's values
    // are unused; it serves as a set.
    if (m_index.contains(signature))
        return;
    m_index.emplace(signature, 0);
    m_order.push_back(signature);
    while (m_order.size() > recent_total_limit) {
        m_index.erase(m_order.front());
        m_order.pop_front();
    }
}

std::string serialize_cursors(const CursorState& state)
{
    // Written by hand in the shared writer's pretty form: the file holds thousands of entries and
    // is saved after every pass that moved, and building a JSON tree for it costs more than the
    // pass. Paths are escaped by the JSON library; every other text here needs no escaping.
    std::string out = "{\n  \"offsets\": ";
    // One entry per line. Paths are dumped with the replace handler, so bytes that are not valid
    // UTF-8 are replaced instead of throwing.
    auto write_map = [&out](const auto& map, auto&& value_text) {
        if (map.empty()) {
            out += "{}";
            return;
        }
        out += "{";
        bool first = true;
        for (auto& [path, value] : map) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            out += json::Sorted(path).dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ": ";
            out += value_text(value);
        }
        out += "\n  }";
    };
    auto number = [](std::uint64_t value) { return std::to_string(value); };
    auto write_list = [&out](const auto& entries, auto&& text_of) {
        if (entries.empty()) {
            out += "[]";
            return;
        }
        out += "[";
        bool first = true;
        for (auto& entry : entries) {
            out += first ? "\n    \"" : ",\n    \"";
            first = false;
            out += text_of(entry);
            out += '"';
        }
        out += "\n  ]";
    };
    write_map(state.offsets, number);
    out += ",\n  \"file_ids\": ";
    write_map(state.file_ids, [](const FileId& id) { return "\"" + file_id_text(id) + "\""; });
    out += ",\n  \"codex_totals\": ";
    write_map(state.codex_totals, number);
    out += ",\n  \"codex_recent\": ";
    write_list(
        state.codex_recent.entries(), [](std::uint64_t signature) { return hex64(signature); });
    out += ",\n  \"claude_messages\": ";
    write_list(state.claude_messages.entries(),
        [](const CreditedMessage& message) { return message_text(message); });
    // Always written, even when 0, so a load restores the horizon along with the messages.
    out += ",\n  \"claude_horizon\": " + std::to_string(state.claude_messages.horizon());
    // Left out when nothing is pending; parsing then keeps the default, whose pass of 0 means
    // nothing pending.
    if (state.pending.pass != 0)
        out += ",\n  \"pending_credit\": {\n    \"pass\": " + std::to_string(state.pending.pass)
            + ",\n    \"Codex\": " + std::to_string(state.pending.codex)
            + ",\n    \"Claude\": " + std::to_string(state.pending.claude) + "\n  }";
    return out + "\n}";
}

Result<CursorState> parse_cursors(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    auto offsets = root.find("offsets");
    if (offsets == root.end())
        return Error("usage-cursors.json: missing key \"offsets\"");
    TRY(decoder.expect_object(*offsets, "/offsets"));
    CursorState state;
    // Each offset must decode as an unsigned 64-bit number, else the whole text is rejected with
    // an error that names that path's entry.
    for (auto& [path, value] : offsets->items())
        state.offsets[path] = TRY(decoder.u64(value, json::child_pointer("/offsets", path)));
    read_extras(root, state);
    return state;
}

LoadedCursors read_cursors(const std::filesystem::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / cursors_file_name);
    // A failed read and a parse error both give Unreadable with an empty state; only an absent
    // file gives Missing.
    if (text.is_error())
        return { CursorsFile::Unreadable, {} };
    if (!text.value())
        return { CursorsFile::Missing, {} };
    auto state = parse_cursors(*text.value());
    if (state.is_error())
        return { CursorsFile::Unreadable, {} };
    return { CursorsFile::Read, state.release_value() };
}

bool save_usage_cursors(const std::filesystem::path& data_folder, const CursorState& state)
{
    return !files::write_atomically(data_folder / cursors_file_name, serialize_cursors(state))
                .is_error();
}

// Appends each digit in order, so "1999-12-31T23:59:59.000Z" becomes 19991231235959000.
// Fixed-width fields make numeric order match time order, and seventeen digits fit in 64 bits.
// Another length, another separator or a non-digit gives 0.
std::uint64_t time_key_of(std::string_view text)
{
    // YYYY-MM-DDThh:mm:ss.mmmZ
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size())
        return 0;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        if (shape[i] == 'd') {
            if (c < '0' || c > '9')
                return 0;
            key = key * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (c != shape[i]) {
            return 0;
        }
    }
    return key;
}

std::uint64_t time_key_of_unix_ms(std::uint64_t unix_ms)
{
    // Builds the same key from UTC parts, two digits each after the year. For example, 1500 ms
    // gives 1970, 01, 01, 00, 00, 01 and then 500, so 19700101000001500. A time gmtime_r cannot
    // convert gives 0.
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc {};
    if (!::gmtime_r(&seconds, &utc))
        return 0;
    std::uint64_t key = static_cast<std::uint64_t>(utc.tm_year + 1900);
    for (int part : { utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec })
        key = key * 100 + static_cast<std::uint64_t>(part);
    return key * 1000 + unix_ms % 1000;
}

}
