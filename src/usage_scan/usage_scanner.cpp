#include "usage_scan/usage_scanner.h"

#include "platform/entropy.h"
#include "support/clock.h"
#include "support/file_descriptor.h"
#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::usage_scan {

namespace {

// Appended bytes are read in blocks of this size; a single line may grow the buffer up to the
// line limit, and a longer line is passed over without being kept.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t line_limit = 64 << 20;
constexpr std::size_t backward_block = 64 << 10;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a
        ? std::numeric_limits<std::uint64_t>::max()
        : a + b;
}

struct LogStat {
    std::uint64_t length { 0 };
    FileId id;
};

std::optional<LogStat> log_stat(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return LogStat { static_cast<std::uint64_t>(info.st_size),
        { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) } };
}

// Reads exactly `size` bytes at `offset`, or fewer at an error or the file's end.
std::size_t read_at(int fd, char* into, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// An event of a session as the de-duplication memory keeps it.
std::uint64_t session_event_key(std::uint64_t session, std::uint64_t signature)
{
    char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(session >> (8 * i));
        bytes[8 + i] = static_cast<char>(signature >> (8 * i));
    }
    return stable_hash(std::string_view(bytes, sizeof bytes));
}

bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return false;
    }
    return true;
}

// Codex names a log "rollout-<time>-<session id>.jsonl"; a log of another name is a session of
// its own.
std::uint64_t session_of_name(const std::string& path)
{
    std::string_view stem = path;
    stem = stem.substr(stem.rfind('/') + 1);
    stem = stem.substr(0, stem.rfind('.'));
    if (stem.size() >= 36 && is_uuid(stem.substr(stem.size() - 36)))
        return stable_hash(stem.substr(stem.size() - 36));
    return stable_hash(path);
}

// Random, so that a pass of a cursors file made anew never has the id of one the pet already
// holds.
std::uint64_t new_pass_id()
{
    std::uint64_t id = 0;
    std::uint8_t bytes[8];
    if (!platform::fill_random(bytes).is_error()) {
        for (auto byte : bytes)
            id = (id << 8) | byte;
    }
    if (id == 0) {
        auto now = std::chrono::system_clock::now().time_since_epoch().count();
        id = stable_hash(std::to_string(now) + ":" + std::to_string(::getpid()));
    }
    return id == 0 ? 1 : id;
}

std::uint64_t now_time_key()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? time_key_of_unix_ms(static_cast<std::uint64_t>(ms)) : 0;
}

}

struct UsageScanner::FileScan {
    const LogFile& log;
    // Codex logs only.
    CodexFile* codex { nullptr };
    std::uint64_t sum { 0 };
    // The file's last Codex total, when one is known.
    std::optional<std::uint64_t> codex_total;
    // The record of the last Codex event credited in this pass: Codex writes each one twice.
    std::optional<std::uint64_t> codex_signature;
};

UsageScanner::UsageScanner(std::filesystem::path data_folder, std::filesystem::path home)
    : m_data_folder(std::move(data_folder))
    , m_home(std::move(home))
{
}

void UsageScanner::start()
{
    auto loaded = read_cursors(m_data_folder);
    m_state = std::move(loaded.state);
    if (loaded.file == CursorsFile::Read) {
        m_pending_saved = true;
        // An older build wrote the file readable for all; it names the user's project folders.
        (void)files::restrict_to_owner(m_data_folder / cursors_file_name);
        return;
    }
    // Without cursors every log would count from its start and credit the whole history again:
    // an unreadable file is kept aside and the scanner starts as on its first run.
    if (loaded.file == CursorsFile::Unreadable)
        (void)files::move_aside_unreadable(m_data_folder / cursors_file_name);
    for (auto& log : collect_usage_logs(m_home)) {
        auto found = log_stat(log.path);
        if (!found)
            continue;
        m_state.offsets[log.path] = found->length;
        m_state.file_ids[log.path] = found->id;
        if (log.agent != Agent::Codex || found->length == 0)
            continue;
        FileDescriptor fd(::open(log.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        auto& file = codex_file(log.path, fd.get(), found->length);
        if (auto usage = codex_usage_before(fd.get(), found->length); usage && usage->total) {
            m_state.codex_totals[log.path] = *usage->total;
            m_state.codex_recent.remember(session_event_key(file.session, usage->total_signature));
        }
    }
    // Copies of older Claude messages (a resumed session) belong to the uncounted history too.
    m_state.claude_messages.set_horizon(now_time_key());
    m_dirty = !save_usage_cursors(m_data_folder, m_state);
}

std::vector<AgentTokens> UsageScanner::pass()
{
    auto found = scan();
    if (!found.empty()) {
        for (auto& [agent, tokens] : found) {
            auto& pending = agent == Agent::Codex ? m_state.pending.codex : m_state.pending.claude;
            pending = saturating_add(pending, tokens);
        }
        m_state.pending.pass = new_pass_id();
        m_pending_saved = false;
        m_dirty = true;
    }
    save_if_changed();
    return found;
}

void UsageScanner::save_if_changed()
{
    if (!m_dirty)
        return;
    // A failed save is tried again after the next pass; what it would have held stays pending
    // and is not credited meanwhile.
    if (!save_usage_cursors(m_data_folder, m_state))
        return;
    m_dirty = false;
    m_pending_saved = true;
}

std::optional<PendingCredit> UsageScanner::credit_due() const
{
    if (m_state.pending.pass == 0 || !m_pending_saved)
        return std::nullopt;
    return m_state.pending;
}

void UsageScanner::credited(std::uint64_t pass)
{
    // The file keeps the credit until the next save: the pet record's pass id says it is in.
    if (m_state.pending.pass == pass)
        m_state.pending = {};
}

std::vector<AgentTokens> UsageScanner::scan()
{
    std::uint64_t totals[2] = { 0, 0 };
    m_state.claude_messages.begin_pass();
    m_pass_messages.clear();
    m_pass_totals.clear();
    m_last_message.clear();
    for (auto& log : collect_usage_logs(m_home)) {
        auto found = log_stat(log.path);
        if (!found)
            continue;
        follow_replacement(log.path, found->id, found->length);
        scan_file(log, found->length, totals[log.agent == Agent::Codex ? 0 : 1]);
    }
    std::vector<AgentTokens> found;
    if (totals[0] > 0)
        found.push_back({ Agent::Codex, totals[0] });
    if (totals[1] > 0)
        found.push_back({ Agent::Claude, totals[1] });
    return found;
}

void UsageScanner::follow_replacement(
    const std::string& path, const FileId& id, std::uint64_t length)
{
    auto cursor = m_state.offsets.find(path);
    auto known = m_state.file_ids.find(path);
    bool replaced = cursor != m_state.offsets.end()
        && ((known != m_state.file_ids.end() && known->second != id) || length < cursor->second);
    if (replaced) {
        // Another file renamed over this path, or this one rewritten shorter: its lines are read
        // from the start, and those already counted elsewhere are recognised as such.
        cursor->second = 0;
        m_state.codex_totals.erase(path);
        m_dirty = true;
    }
    if (known == m_state.file_ids.end() || known->second != id) {
        m_state.file_ids[path] = id;
        m_dirty = true;
    }
    if (replaced || (known != m_state.file_ids.end() && known->second != id))
        m_codex_files.erase(path);
}

void UsageScanner::scan_file(const LogFile& log, std::uint64_t length, std::uint64_t& agent_total)
{
    auto cursor = m_state.offsets.find(log.path);
    std::uint64_t start = cursor == m_state.offsets.end() ? 0 : std::min(cursor->second, length);
    if (length <= start)
        return;
    FileDescriptor fd(::open(log.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return;

    FileScan scan { log, nullptr, 0, std::nullopt, std::nullopt };
    if (log.agent == Agent::Codex) {
        scan.codex = &codex_file(log.path, fd.get(), start);
        if (auto known = m_state.codex_totals.find(log.path); known != m_state.codex_totals.end()) {
            scan.codex_total = known->second;
        } else if (start > 0) {
            // Counted before this file's total was kept (an older cursors file): take it from the
            // counted part so that the next event is credited only by its advance.
            if (auto usage = codex_usage_before(fd.get(), start); usage && usage->total)
                scan.codex_total = *usage->total;
        }
    }

    const std::size_t padding = line_padding();
    if (m_buffer.size() < block_size + padding)
        m_buffer.resize(block_size + padding);
    std::uint64_t buffer_offset = start; // file offset of m_buffer[0]
    std::size_t filled = 0;
    std::uint64_t remaining = length - start;
    bool skipping_long_line = false;

    while (remaining > 0) {
        std::size_t capacity = m_buffer.size() - padding;
        if (filled == capacity) {
            if (capacity < line_limit) {
                m_buffer.resize(std::min(capacity * 2, line_limit) + padding);
                capacity = m_buffer.size() - padding;
            } else {
                // One line longer than the limit: pass over it without keeping it.
                buffer_offset += filled;
                filled = 0;
                skipping_long_line = true;
            }
        }
        std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, remaining));
        std::size_t got = read_at(fd.get(), m_buffer.data() + filled, want, buffer_offset + filled);
        if (got == 0)
            break;
        remaining -= got;
        filled += got;

        std::size_t begin = 0;
        if (skipping_long_line) {
            auto* line_feed = static_cast<const char*>(std::memchr(m_buffer.data(), '\n', filled));
            if (!line_feed) {
                buffer_offset += filled;
                filled = 0;
                continue;
            }
            begin = static_cast<std::size_t>(line_feed - m_buffer.data()) + 1;
            skipping_long_line = false;
        }
        auto* last_line_feed
            = static_cast<const char*>(::memrchr(m_buffer.data() + begin, '\n', filled - begin));
        std::size_t complete = last_line_feed
            ? static_cast<std::size_t>(last_line_feed - m_buffer.data()) + 1
            : begin;
        if (complete > begin)
            scan_lines(scan, m_buffer.data() + begin, complete - begin, m_buffer.size() - begin);
        if (complete > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + complete, filled - complete);
            filled -= complete;
            buffer_offset += complete;
        }
        if (got < want)
            break;
    }
    // Past the last complete line only; an unfinished line waits for its end.
    if (buffer_offset > start) {
        m_state.offsets[log.path] = buffer_offset;
        m_dirty = true;
    }
    if (scan.codex_total && m_state.codex_totals[log.path] != *scan.codex_total) {
        m_state.codex_totals[log.path] = *scan.codex_total;
        m_dirty = true;
    }
    if (m_buffer.size() > block_size + padding) {
        m_buffer.resize(block_size + padding);
        m_buffer.shrink_to_fit();
    }
    if (scan.sum > 0)
        agent_total = saturating_add(agent_total, scan.sum);
}

void UsageScanner::scan_lines(
    FileScan& scan, const char* data, std::size_t size, std::size_t readable)
{
    const bool codex = scan.log.agent == Agent::Codex;
    const std::string_view marker = codex ? codex_line_marker : claude_line_marker;
    const char* end = data + size;
    const char* position = data;
    while (position < end) {
        auto* hit = find_marker(position, end, marker);
        const char* session = nullptr;
        if (codex && !scan.codex->settled)
            session = find_marker(position, hit ? hit : end, codex_session_marker);
        auto* at = session ? session : hit;
        if (!at)
            break;
        auto* line_start = static_cast<const char*>(
            ::memrchr(position, '\n', static_cast<std::size_t>(at - position)));
        line_start = line_start ? line_start + 1 : position;
        auto* line_end
            = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!line_end)
            line_end = end;
        std::string_view line(line_start, static_cast<std::size_t>(line_end - line_start));
        std::size_t line_readable = readable - static_cast<std::size_t>(line_start - data);
        position = line_end + 1;
        if (session)
            note_codex_session(*scan.codex, line, line_readable);
        if (!hit || hit >= line_end)
            continue;
        std::uint64_t tokens = 0;
        if (codex) {
            if (auto usage = m_reader.codex(line, line_readable))
                tokens = credit_codex(scan, *usage);
        } else if (auto usage = m_reader.claude(line, line_readable)) {
            tokens = credit_claude(*usage);
        }
        scan.sum = saturating_add(scan.sum, tokens);
    }
}

void UsageScanner::note_codex_session(CodexFile& file, std::string_view line, std::size_t readable)
{
    if (auto id = m_reader.codex_session(line, readable))
        file.session = stable_hash(*id);
}

std::uint64_t UsageScanner::credit_codex(FileScan& scan, const CodexUsage& usage)
{
    if (!usage.total)
        return usage.last > line_token_limit ? 0 : usage.last;
    scan.codex->settled = true;
    if (scan.codex_signature == usage.total_signature)
        return 0;
    std::uint64_t total = *usage.total;
    // With no total before it in the file, the event's own usage is what it adds: all of it in a
    // new session, what follows the parent's total in a fork that goes on from there.
    std::uint64_t last = scan.codex_total.value_or(usage.last <= total ? total - usage.last : 0);
    // Passed over whole: taking its total as the new base would lose the next line's advance.
    if (total > last && total - last > line_token_limit)
        return 0;
    auto key = session_event_key(scan.codex->session, usage.total_signature);
    bool seen = m_state.codex_recent.contains(key) || m_pass_totals.contains(key);
    std::uint64_t credit = 0;
    // Repeated events leave the total unchanged; a total that went back starts a new count
    // without crediting anything.
    if (total > last && !seen)
        credit = total - last;
    scan.codex_total = total;
    scan.codex_signature = usage.total_signature;
    m_pass_totals.insert(key);
    if (!m_state.codex_recent.contains(key)) {
        m_state.codex_recent.remember(key);
        m_dirty = true;
    }
    return credit;
}

std::uint64_t UsageScanner::credit_claude(const ClaudeUsage& usage)
{
    if (usage.tokens > line_token_limit)
        return 0;
    if (usage.message_id.empty())
        return usage.tokens;
    // The next content block of the message just read, with the same usage: nothing new.
    if (usage.message_id == m_last_message && usage.tokens <= m_last_message_credited)
        return 0;
    auto tokens = credit_claude_message(usage);
    if (usage.message_id != m_last_message) {
        m_last_message.assign(usage.message_id);
        m_last_message_credited = 0;
    }
    m_last_message_credited = std::max(m_last_message_credited, usage.tokens);
    return tokens;
}

std::uint64_t UsageScanner::credit_claude_message(const ClaudeUsage& usage)
{
    auto& messages = m_state.claude_messages;
    std::uint64_t id_hash = stable_hash(usage.message_id);
    std::optional<std::uint64_t> credited;
    if (auto* known = messages.find(id_hash))
        credited = known->credited;
    else if (auto in_pass = m_pass_messages.find(id_hash); in_pass != m_pass_messages.end())
        credited = in_pass->second;
    if (credited) {
        if (usage.tokens <= *credited) {
            m_pass_messages.try_emplace(id_hash, *credited);
            return 0;
        }
        messages.credit(id_hash, usage.tokens, usage.time_key);
        m_pass_messages[id_hash] = usage.tokens;
        m_dirty = true;
        return usage.tokens - *credited;
    }
    // Forgotten from the bounded memory, or older than the first run: counted before, or never.
    if (messages.horizon() != 0 && usage.time_key != 0 && usage.time_key <= messages.horizon())
        return 0;
    messages.credit(id_hash, usage.tokens, usage.time_key);
    m_pass_messages[id_hash] = usage.tokens;
    m_dirty = true;
    return usage.tokens;
}

std::optional<CodexUsage> UsageScanner::codex_usage_before(int fd, std::uint64_t end)
{
    // window holds the bytes [window_start, window_end): its first line may be incomplete.
    std::string window;
    std::uint64_t window_start = end;
    const std::size_t padding = line_padding();
    std::string line_copy;
    while (window_start > 0 && window.size() < line_limit) {
        std::size_t size
            = static_cast<std::size_t>(std::min<std::uint64_t>(backward_block, window_start));
        std::string block(size, '\0');
        if (read_at(fd, block.data(), size, window_start - size) != size)
            return std::nullopt;
        window_start -= size;
        window.insert(0, block);

        std::string_view text = window;
        std::size_t search_end = text.size();
        while (search_end > 0) {
            auto hit = text.substr(0, search_end).rfind(codex_line_marker);
            if (hit == std::string_view::npos)
                break;
            auto line_feed_before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
            if (line_feed_before == std::string_view::npos && window_start > 0)
                break; // the line starts in a block not read yet
            std::size_t line_start
                = line_feed_before == std::string_view::npos ? 0 : line_feed_before + 1;
            auto line_end = text.find('\n', hit);
            if (line_end == std::string_view::npos)
                line_end = text.size();
            line_copy.assign(text.substr(line_start, line_end - line_start));
            std::size_t length = line_copy.size();
            line_copy.resize(length + padding, ' ');
            auto usage
                = m_reader.codex(std::string_view(line_copy.data(), length), line_copy.size());
            if (usage && usage->total)
                return usage;
            search_end = line_start;
        }
        // Only the unfinished first line is needed for the next, earlier block.
        auto first_line_feed = window.find('\n');
        if (first_line_feed != std::string::npos)
            window.resize(first_line_feed);
    }
    return std::nullopt;
}

UsageScanner::CodexFile& UsageScanner::codex_file(
    const std::string& path, int fd, std::uint64_t start)
{
    auto found = m_codex_files.find(path);
    if (found != m_codex_files.end())
        return found->second;
    CodexFile file { session_of_name(path), false };
    if (start > 0)
        file = codex_file_before(fd, start, path);
    return m_codex_files.emplace(path, file).first->second;
}

UsageScanner::CodexFile UsageScanner::codex_file_before(
    int fd, std::uint64_t end, const std::string& path)
{
    CodexFile file { session_of_name(path), false };
    // The session_meta lines (one line of instructions each, tens of kilobytes) and the lines up
    // to the first event.
    const std::uint64_t limit = std::min<std::uint64_t>(end, line_limit);
    const std::size_t padding = line_padding();
    std::string text;
    std::string line_copy;
    std::uint64_t read = 0;
    std::size_t line_start = 0;
    while (read < limit) {
        std::size_t size
            = static_cast<std::size_t>(std::min<std::uint64_t>(backward_block, limit - read));
        std::size_t old_size = text.size();
        text.resize(old_size + size);
        if (read_at(fd, text.data() + old_size, size, read) != size)
            return file;
        read += size;
        text.erase(0, line_start);
        line_start = 0;
        for (std::size_t line_end; (line_end = text.find('\n', line_start)) != std::string::npos;
             line_start = line_end + 1) {
            std::string_view line(text.data() + line_start, line_end - line_start);
            bool session = line.find(codex_session_marker) != std::string_view::npos;
            bool event = line.find(codex_line_marker) != std::string_view::npos;
            if (!session && !event)
                continue;
            line_copy.assign(line);
            line_copy.resize(line.size() + padding, ' ');
            if (session)
                note_codex_session(
                    file, std::string_view(line_copy.data(), line.size()), line_copy.size());
            if (event) {
                auto usage = m_reader.codex(
                    std::string_view(line_copy.data(), line.size()), line_copy.size());
                if (usage && usage->total) {
                    file.settled = true;
                    return file;
                }
            }
        }
    }
    return file;
}

}
