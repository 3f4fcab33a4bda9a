#pragma once

// Counting the tokens that Codex and Claude Code spend, from the bytes appended to their session
// logs since the last look. Every line is counted once across passes and runs:
// - only complete lines are counted, and the cursor moves only past them;
// - a Codex event is credited by how far its cumulative total advanced past the last one seen in
//   that file (Codex repeats "token_count" events with unchanged totals). Sessions are told apart
//   by their id: the log's "session_meta" line, else the id in its file name. An event already
//   seen in the same session is not credited again (older Codex releases start a fork's log with
//   the fork's session_meta, then replay the parent's, its own included, and its events), while
//   separate sessions that reach equal totals each count. A fork that goes on from its parent's
//   total without copying its events starts from its first event's own usage;
// - a Claude message is credited once per message id across all files (Claude Code writes one
//   line per content block and copies responses into side-chain and resumed-session files); a
//   later line of the same message with larger usage credits only the increase;
// - a log replaced by another file, or rewritten shorter, is read again from its start, and the
//   rules above keep its copied lines from counting again;
// - a line claiming more than `line_token_limit` tokens is not credited.
// Files are read in bounded blocks, and only lines that can carry usage are parsed.
//
// Threads: one thread at a time; blocking file work (run it on the blocking pool).

#include "usage_scan/log_walk.h"
#include "usage_scan/usage_cursors.h"
#include "usage_scan/usage_lines.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm::usage_scan {

struct AgentTokens {
    Agent agent;
    std::uint64_t tokens { 0 };
    bool operator==(const AgentTokens&) const = default;
};

class UsageScanner {
public:
    UsageScanner(std::filesystem::path data_folder, std::filesystem::path home);

    // Reads usage-cursors.json. When it does not exist, or cannot be read (it is then kept aside),
    // the history written so far is marked as counted (each log's cursor at its current length)
    // and the file is saved: nothing already counted is counted again. What the file holds as
    // pending is due for crediting again (the pet record tells whether it has it already).
    void start();

    // One pass over every log; saves the cursors when anything moved, with the tokens found added
    // to the pending credit under a new pass id. The tokens this pass found per agent, Codex
    // first, agents with nothing left out.
    std::vector<AgentTokens> pass();

    // The two halves of a pass: reading the logs, and saving what moved.
    std::vector<AgentTokens> scan();
    void save_if_changed();

    // The pending credit once the cursors file holds it: only then may the pet record take it,
    // or a kill right after would leave the record ahead of the cursors.
    std::optional<PendingCredit> credit_due() const;
    // The pet record holds that pass: its tokens are no longer pending.
    void credited(std::uint64_t pass);

    const CursorState& state() const { return m_state; }

private:
    struct FileScan;
    // The session a Codex log's lines belong to from its cursor on. Its session_meta lines all
    // come before its first event: they are looked for only until then (`settled`).
    struct CodexFile {
        std::uint64_t session { 0 };
        bool settled { false };
    };

    // A path whose file was replaced, or that got shorter than its cursor, is read again from
    // its start.
    void follow_replacement(const std::string& path, const FileId&, std::uint64_t length);
    void scan_file(const LogFile&, std::uint64_t length, std::uint64_t& agent_total);
    void scan_lines(FileScan&, const char* data, std::size_t size, std::size_t readable);
    std::uint64_t credit_codex(FileScan&, const CodexUsage&);
    std::uint64_t credit_claude(const ClaudeUsage&);
    std::uint64_t credit_claude_message(const ClaudeUsage&);
    // The cumulative Codex total of the last "token_count" line before `end`, read backwards in
    // bounded blocks.
    std::optional<CodexUsage> codex_usage_before(int fd, std::uint64_t end);
    // The session of a Codex log at `end`, read from its start up to its first event.
    CodexFile codex_file_before(int fd, std::uint64_t end, const std::string& path);
    CodexFile& codex_file(const std::string& path, int fd, std::uint64_t start);
    // A session_meta line moves the lines after it into its session.
    void note_codex_session(CodexFile&, std::string_view line, std::size_t readable);

    std::filesystem::path m_data_folder;
    std::filesystem::path m_home;
    CursorState m_state;
    bool m_dirty { false };
    // The cursors file holds m_state.pending.
    bool m_pending_saved { false };
    // What this pass credited, whole: a pass over a long history may meet a fork or a resumed
    // session after its parent has left the bounded memory that is kept between passes.
    std::unordered_map<std::uint64_t, std::uint64_t> m_pass_messages;
    std::unordered_set<std::uint64_t> m_pass_totals;
    // Which session each Codex log is in, learnt once a run: every pass reads only what follows
    // the cursor.
    std::unordered_map<std::string, CodexFile> m_codex_files;
    // The Claude message of the last line read and the least it is credited with.
    std::string m_last_message;
    std::uint64_t m_last_message_credited { 0 };
    LineReader m_reader;
    std::vector<char> m_buffer;
};

}
