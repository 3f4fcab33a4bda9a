// The usage scanner beside ccusage 20 on the same generated log trees, in one run.
//
// The trees are shaped like real sessions: many sessions of very different lengths, each growing
// by turns; Codex writes a "token_count" event after every model call with the cumulative totals
// and repeats it unchanged; Claude Code writes one line per content block of a response, each with
// the message id and the whole usage; forked (Codex) and resumed (Claude Code) sessions start a
// new file with a copy of the earlier events (Codex's after the fork's own session_meta). The
// expected totals are written beside the trees (expected.json) and the scanner's totals must
// equal them: the run fails when they do not.
//
// Every case works on a copy of the tree of its own, so the cases give the same figures in any
// order (--benchmark_enable_random_interleaving=true included). At the end the run prints, per
// kind of log, the scanner's and ccusage's wall and CPU seconds and the ratio per CPU-second.
//
// QM_USAGE_BENCH_MB: megabytes of logs per agent (100). ccusage is looked for in QM_CCUSAGE, else
// tests/mcp/agent_clis/node_modules/.bin/ccusage under QM_SOURCE_DIR or the current folder; it is
// run through that bin as its users run it, offline, single-threaded where it has the option.

#include "support/files.h"
#include "support/json.h"
#include "support/process.h"
#include "usage_scan/usage_scanner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;
using usage_scan::Agent;

namespace {

// Megabytes of logs to generate per agent: QM_USAGE_BENCH_MB when it parses to a number above
// zero, else 100; an unset, empty, non-numeric or zero value all give 100.
std::uint64_t tree_megabytes()
{
    const char* value = std::getenv("QM_USAGE_BENCH_MB");
    std::uint64_t megabytes = value ? std::strtoull(value, nullptr, 10) : 0;
    return megabytes > 0 ? megabytes : 100;
}

// Seeded generator: with the same seed and the same standard library, the same draws come out, so
// a tree is rebuilt byte for byte from the seed and the megabyte count.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : m_engine(seed)
    {
    }
    // A draw in [0, bound); bound must be above zero, since it is the divisor.
    std::uint64_t below(std::uint64_t bound) { return m_engine() % bound; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_engine) < p; }
    // Sizes of sessions and tool outputs spread like real ones: many small, a few very large.
    std::size_t log_uniform(std::size_t low, std::size_t high)
    {
        // The log of the result is uniform, so each factor of ten weighs the same: with 40 and
        // 2000 the result is below about 283, the square root of 40 × 2000, half of the time.
        double exponent
            = std::uniform_real_distribution<double>(std::log(low), std::log(high))(m_engine);
        return static_cast<std::size_t>(std::exp(exponent));
    }
    // Prose with escaped line feeds and quotes, as messages and tool output look in the logs.
    std::string text(std::size_t bytes)
    {
        // The words carry backslash escapes (\n, \t, \"quoted\") but no bare quote or line feed,
        // so the text can go between the quotes of a JSON string as it is.
        static const char* words[] = { "the", "function", "returns", "a", "value", "when", "file",
            "error", "test", "build", "const", "std::string", "if", "return", "path", "config",
            "=>", "{", "}", "\\n", "\\\"quoted\\\"", "usage", "tokens",
            "src/usage_scan/log_walk.cpp:42", "\\t", "ok" };
        std::string out;
        out.reserve(bytes + 32);
        // Whole words are appended until the size is reached, so the text may overshoot by one
        // word and a space; the longest word is 30 characters, within the 32 reserved beyond
        // bytes.
        while (out.size() < bytes) {
            out += words[below(std::size(words))];
            out += ' ';
        }
        return out;
    }
    std::string base64(std::size_t bytes)
    {
        static const char alphabet[]
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Random characters from the 64-letter alphabet, with no padding.
        std::string out(bytes, 'A');
        for (auto& c : out)
            c = alphabet[below(64)];
        return out;
    }
    std::string hex(std::size_t digits)
    {
        std::string out(digits, '0');
        for (auto& c : out)
            c = "0123456789abcdef"[below(16)];
        return out;
    }
    std::string uuid()
    {
        // Random hex digits in the 8-4-4-4-12 grouping of a UUID.
        return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    }

private:
    std::mt19937_64 m_engine;
};

// UTC time with milliseconds and a Z suffix; millis is taken modulo 1000 so the field stays three
// digits. Callers cut it with substr: the first 10 characters are the day, the first 19 drop the
// fraction and the zone.
std::string iso_time(std::int64_t unix_seconds, int millis = 0)
{
    std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
    return buffer;
}

// 2025-09-01T00:00:00Z: the generated history spans the months after it.
constexpr std::int64_t history_start = 1756684800;

// What a generated tree holds: its files, its bytes including copied history, and its tokens with
// each turn counted once, however many files carry a copy of it.
struct KindTotals {
    std::uint64_t files { 0 };
    std::uint64_t bytes { 0 };
    std::uint64_t tokens { 0 };
};

// A session's file and where it stands at its end, to append further turns to it.
struct Session {
    fs::path relative;
    // The timestamp of the session's last line, in Unix seconds; each new timestamp moves it 1 to
    // 20 seconds on.
    std::int64_t clock { 0 };
    int turns { 0 };
    // Codex: the cumulative usage at the end of the file.
    std::uint64_t input { 0 }, cached { 0 }, output { 0 }, reasoning { 0 };
    // Codex: the input size of the model calls, which write_codex_turn raises on each call and
    // cuts back once it passes 250000.
    std::uint64_t context { 8000 };
};

// A file being written, with the turn boundaries a fork or resume may copy up to.
struct Draft {
    std::string text;
    int project { 0 };
    // The state after the last written turn; it becomes the Session kept in Tree::sessions.
    Session session;
    // After each turn: the size of the text and the session as it stood.
    std::vector<std::pair<std::size_t, Session>> turn_ends;
};

// -- Codex -------------------------------------------------------------------------------------

std::string codex_usage(
    std::uint64_t input, std::uint64_t cached, std::uint64_t output, std::uint64_t reasoning)
{
    // total_tokens is input plus output alone; cached and reasoning tokens are not added to it.
    return R"({"input_tokens":)" + std::to_string(input) + R"(,"cached_input_tokens":)"
        + std::to_string(cached) + R"(,"output_tokens":)" + std::to_string(output)
        + R"(,"reasoning_output_tokens":)" + std::to_string(reasoning) + R"(,"total_tokens":)"
        + std::to_string(input + output) + "}";
}

// Random rate-limit percentages and reset countdowns for each token_count line.
std::string codex_rate_limits(Random& random)
{
    return R"({"primary":{"used_percent":)" + std::to_string(random.below(100))
        + R"(.0,"window_minutes":300,"resets_in_seconds":)" + std::to_string(random.below(18000))
        + R"(},"secondary":{"used_percent":)" + std::to_string(random.below(100))
        + R"(.0,"window_minutes":10080,"resets_in_seconds":)" + std::to_string(random.below(604800))
        + "}}";
}

// A session_meta line and an initial token_count with info null, the first two lines of every
// Codex file; a fork writes its own before the copied history.
std::string codex_header(const std::string& ts, Random& random)
{
    return R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":")" + random.uuid()
        + R"(","timestamp":")" + ts
        + R"(","cwd":"/home/dev/work/app","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":null,"git":{"commit_hash":")"
        + random.hex(40)
        + R"(","branch":"main","repository_url":"git@example.org:dev/app.git"}}})"
          "\n"
        + R"({"timestamp":")" + ts
        + R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":)"
        + codex_rate_limits(random) + "}}\n";
}

// One turn: the prompt, model calls each followed by a token_count event that Codex writes twice,
// reasoning, tool calls and their output, and the answer. Returns the tokens the turn spent.
std::uint64_t write_codex_turn(std::string& out, Session& session, Random& random)
{
    // Each call advances session.clock by 1 to 20 seconds and adds random milliseconds, so
    // timestamps within a session never go back.
    auto ts = [&] {
        return iso_time(
            session.clock += 1 + static_cast<std::int64_t>(random.below(20)), random.below(1000));
    };
    std::string t = ts();
    out += R"({"timestamp":")" + t
        + R"(","type":"turn_context","payload":{"cwd":"/home/dev/work/app","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write","network_access":false},"model":"gpt-5-codex","effort":"medium","summary":"auto"}})"
          "\n";
    std::string prompt = random.text(random.log_uniform(40, 2000));
    out += R"({"timestamp":")" + t
        + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")"
        + prompt
        + R"("}]}})"
          "\n";
    out += R"({"timestamp":")" + t
        + R"(","type":"event_msg","payload":{"type":"user_message","message":")" + prompt
        + R"(","kind":"plain"}})"
          "\n";
    std::uint64_t spent = 0;
    // One to eight model calls; all but the last end in a shell function call and its output, the
    // last in the answer.
    int calls = 1 + static_cast<int>(random.below(8));
    for (int call = 0; call < calls; ++call) {
        bool last_call = call + 1 == calls;
        t = ts();
        out += R"({"timestamp":")" + t
            + R"(","type":"event_msg","payload":{"type":"agent_reasoning","text":")"
            + random.text(random.log_uniform(60, 600))
            + R"("}})"
              "\n";
        out += R"({"timestamp":")" + t
            + R"(","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")"
            + random.text(120) + R"("}],"content":null,"encrypted_content":")"
            + random.base64(random.log_uniform(800, 6000))
            + R"("}})"
              "\n";
        if (last_call) {
            std::string answer = random.text(random.log_uniform(100, 3000));
            out += R"({"timestamp":")" + t
                + R"(","type":"event_msg","payload":{"type":"agent_message","message":")" + answer
                + R"("}})"
                  "\n";
            out += R"({"timestamp":")" + t
                + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")"
                + answer
                + R"("}]}})"
                  "\n";
        } else {
            std::string call_id = "call_" + random.base64(24);
            out += R"({"timestamp":")" + t
                + R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n usage src\"],\"workdir\":\"/home/dev/work/app\"}","call_id":")"
                + call_id
                + R"("}})"
                  "\n";
        }
        // Each call sends the whole context, which grows with the conversation until Codex compacts
        // it.
        session.context += 300 + random.below(6000);
        // Example: a context of 8000 that grows by 300 makes an input of 8300; once past 250000 it
        // drops to between 20000 and 39999, as after a compaction.
        if (session.context > 250000)
            session.context = 20000 + random.below(20000);
        std::uint64_t input = session.context;
        // Cached is 50 to 94 percent of the input, e.g. 8300 × 50 / 100 = 4150; reasoning is 0 to
        // 79 percent of the output.
        std::uint64_t cached = input * (50 + random.below(45)) / 100;
        std::uint64_t output = 30 + random.below(1500);
        std::uint64_t reasoning = output * random.below(80) / 100;
        session.input += input;
        session.cached += cached;
        session.output += output;
        session.reasoning += reasoning;
        // Only input plus output count toward the turn's tokens, as in total_tokens of the event.
        spent += input + output;
        // total_token_usage carries the running sums of the whole session, last_token_usage this
        // call alone; as Session holds the sums, a fork or an appended turn continues them from
        // where the copied or earlier text ended.
        std::string event = R"({"timestamp":")" + t
            + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
            + codex_usage(session.input, session.cached, session.output, session.reasoning)
            + R"(,"last_token_usage":)" + codex_usage(input, cached, output, reasoning)
            + R"(,"model_context_window":272000},"rate_limits":)" + codex_rate_limits(random)
            + "}}\n";
        // The identical event twice, so adding every token_count line would count this call
        // double.
        out += event;
        out += event;
        if (!last_call) {
            t = ts();
            out += R"({"timestamp":")" + t
                + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_x","output":"{\"output\":\")"
                + random.text(random.log_uniform(100, 20000))
                + R"(\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.1}}"}})"
                  "\n";
        }
    }
    ++session.turns;
    return spent;
}

// -- Claude Code -------------------------------------------------------------------------------

struct ClaudeContext {
    std::string session_id;
    std::string parent_uuid;
};

std::string claude_common(const ClaudeContext& context)
{
    return R"("isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":")"
        + context.session_id + R"(","version":"2.0.14","gitBranch":"main",)";
}

// One turn: the prompt, then responses each written as one line per content block (thinking,
// text, tool use) with the same message id and usage, and the tool results between them.
std::uint64_t write_claude_turn(
    std::string& out, Session& session, ClaudeContext& context, Random& random)
{
    auto ts = [&] {
        return iso_time(
            session.clock += 1 + static_cast<std::int64_t>(random.below(20)), random.below(1000));
    };
    std::string common = claude_common(context);
    std::string uuid = random.uuid();
    // The turn's first line links to the session's previous line through parentUuid, or has null
    // when there is none yet, as at the start of each file.
    out += R"({"parentUuid":)"
        + (context.parent_uuid.empty() ? std::string("null") : "\"" + context.parent_uuid + "\"")
        + "," + common + R"("type":"user","message":{"role":"user","content":")"
        + random.text(random.log_uniform(40, 2000)) + R"("},"uuid":")" + uuid + R"(","timestamp":")"
        + ts()
        + R"(","thinkingMetadata":{"level":"high","disabled":false,"triggers":[]}})"
          "\n";
    context.parent_uuid = uuid;
    std::uint64_t spent = 0;
    int responses = 1 + static_cast<int>(random.below(6));
    for (int response = 0; response < responses; ++response) {
        bool last_response = response + 1 == responses;
        // The message id shared by every line of this response, with + and / of the base64 draw
        // turned into x; the request id reuses 18 of its 22 random characters.
        std::string id = "msg_01" + random.base64(22);
        for (auto& c : id)
            if (c == '+' || c == '/')
                c = 'x';
        std::string request = "req_011C" + id.substr(6, 18);
        // Per response: input 3 to 22, cache creation 0 to 5999, cache read 12000 to 101999 and
        // output 20 to 2519 tokens, all four counted in spent once, though the usage is repeated
        // on every line of the response.
        std::uint64_t input = 3 + random.below(20), creation = random.below(6000),
                      read = 12000 + random.below(90000), output = 20 + random.below(2500);
        spent += input + creation + read + output;
        std::string usage = R"("usage":{"input_tokens":)" + std::to_string(input)
            + R"(,"cache_creation_input_tokens":)" + std::to_string(creation)
            + R"(,"cache_read_input_tokens":)" + std::to_string(read)
            + R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(creation)
            + R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" + std::to_string(output)
            + R"(,"service_tier":"standard"})";
        std::vector<std::string> blocks;
        // Thinking in 60 percent of responses, text in 70 percent and always in the last, a tool
        // use in every one but the last; so each response writes at least one line and its usage
        // appears in the file.
        if (random.chance(0.6))
            blocks.push_back(R"({"type":"thinking","thinking":")"
                + random.text(random.log_uniform(100, 3000)) + R"(","signature":")"
                + random.base64(random.log_uniform(200, 1200)) + R"("})");
        if (random.chance(0.7) || last_response)
            blocks.push_back(
                R"({"type":"text","text":")" + random.text(random.log_uniform(30, 1500)) + R"("})");
        std::string tool_id = "toolu_01" + random.hex(22);
        if (!last_response)
            blocks.push_back(R"({"type":"tool_use","id":")" + tool_id
                + R"(","name":"Bash","input":{"command":"rg -n usage src","description":")"
                + random.text(40) + R"("}})");
        std::string t = ts();
        // Each block is a line of its own with a new uuid, chained to the line before, all with
        // the same timestamp, message id, request id and usage.
        for (auto& block : blocks) {
            uuid = random.uuid();
            out += R"({"parentUuid":")" + context.parent_uuid + "\"," + common
                + R"("message":{"id":")" + id
                + R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[)"
                + block + R"(],"stop_reason":null,"stop_sequence":null,)" + usage
                + R"(},"requestId":")" + request + R"(","type":"assistant","uuid":")" + uuid
                + R"(","timestamp":")" + t
                + R"("})"
                  "\n";
            context.parent_uuid = uuid;
        }
        // The tool result answers the tool_use just written by its id and carries the output
        // twice, in content and in toolUseResult.
        if (!last_response) {
            std::string result = random.text(random.log_uniform(100, 20000));
            uuid = random.uuid();
            out += R"({"parentUuid":")" + context.parent_uuid + "\"," + common
                + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":")" + tool_id
                + R"(","type":"tool_result","content":")" + result
                + R"(","is_error":false}]},"uuid":")" + uuid + R"(","timestamp":")" + ts()
                + R"(","toolUseResult":{"stdout":")" + result
                + R"(","stderr":"","interrupted":false,"isImage":false}})"
                  "\n";
            context.parent_uuid = uuid;
        }
    }
    ++session.turns;
    return spent;
}

// -- Trees -------------------------------------------------------------------------------------

struct Tree {
    fs::path root;
    fs::path home;
    KindTotals totals;
    std::vector<Session> sessions;
};

// Creates missing parent folders, then writes the bytes as they are; the stream flushes and closes
// when the temporary is destroyed at the end of the statement.
void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Sessions until the tree holds `target` bytes; about one in six continues an earlier one in a
// file of its own (a fork or a resume), starting with a copy of that session's first turns.
void generate(Tree& tree, Agent agent, std::uint64_t target, Random& random)
{
    // Every file written so far, kept whole in memory so a later file can copy from it.
    std::vector<Draft> drafts;
    int projects = 24;
    while (tree.totals.bytes < target) {
        Draft draft;
        // Target size of a new file from 8 KiB to 2 MiB, spread log-uniformly; a fork adds the
        // copied bytes to it.
        std::size_t size = random.log_uniform(8 << 10, 2 << 20);
        // Sessions start at random within the first 100 days after history_start.
        std::int64_t clock = history_start + static_cast<std::int64_t>(random.below(100 * 86400));
        ClaudeContext context { random.uuid(), "" };
        int project = static_cast<int>(random.below(static_cast<std::uint64_t>(projects)));
        const Draft* parent = nullptr;
        // About one new file in six continues an earlier one; parent points into drafts and is
        // used only before drafts grows at the end of the round, so it stays valid.
        if (!drafts.empty() && random.chance(1.0 / 6)) {
            parent = &drafts[random.below(drafts.size())];
            if (parent->turn_ends.empty())
                parent = nullptr;
        }
        if (agent == Agent::Codex)
            draft.text = codex_header(iso_time(clock), random);
        if (parent) {
            // A random turn end of the parent: the bytes up to it are copied, and the session as
            // it stood there, with its clock and Codex running sums, is carried on.
            auto& [copied, at] = parent->turn_ends[random.below(parent->turn_ends.size())];
            // Codex: the fork's session_meta, then the parent's log from its own session_meta on,
            // as the releases that copy a fork's history write it.
            draft.text.append(parent->text, 0, copied);
            draft.session = at;
            // The later of the fresh start and the parent's clock, so the new lines never date
            // before the copied ones.
            draft.session.clock = std::max(clock, at.clock);
            project = parent->project;
            size += copied;
        } else {
            draft.session.clock = clock;
        }
        // clock keeps the start time for the file name below, while draft.session.clock moves on
        // with the turns.
        clock = draft.session.clock;
        draft.project = project;
        // Whole turns until the target size is passed; each new turn's tokens go into the tree
        // total, the copied ones not again, and each turn end is recorded for later forks.
        while (draft.text.size() < size) {
            tree.totals.tokens += agent == Agent::Codex
                ? write_codex_turn(draft.text, draft.session, random)
                : write_claude_turn(draft.text, draft.session, context, random);
            draft.turn_ends.emplace_back(draft.text.size(), draft.session);
        }
        std::string name = std::to_string(drafts.size());
        if (agent == Agent::Codex) {
            // Codex files go under year, month and day folders of the start day, named rollout-,
            // the start time to the second and a new uuid.
            std::string day = iso_time(clock).substr(0, 10);
            draft.session.relative = fs::path(".codex/sessions") / day.substr(0, 4)
                / day.substr(5, 2) / day.substr(8, 2)
                / ("rollout-" + iso_time(clock).substr(0, 19) + "-" + random.uuid() + ".jsonl");
        } else {
            // Claude files go under one of 24 project folders ending in a letter from a to x,
            // named by the session id; a resume takes its parent's project.
            draft.session.relative = fs::path(".claude/projects")
                / ("-home-dev-work-app-" + std::string(1, char('a' + project)))
                / (context.session_id + ".jsonl");
        }
        write_file(tree.home / draft.session.relative, draft.text);
        tree.totals.files += 1;
        tree.totals.bytes += draft.text.size();
        tree.sessions.push_back(draft.session);
        drafts.push_back(std::move(draft));
    }
}

// Builds both trees on the first call, Codex then Claude from one generator, under one temporary
// root that also gets expected.json; later calls return the same static trees.
const Tree& tree_of(Agent agent)
{
    static Tree trees[2];
    static bool made = false;
    if (!made) {
        made = true;
        std::string pattern = (fs::temp_directory_path() / "quillmoss-usage-bench-XXXXXX").string();
        fs::path root = ::mkdtemp(pattern.data());
        Random random(20251216);
        nlohmann::json expected;
        for (Agent kind : { Agent::Codex, Agent::Claude }) {
            // Index 0 holds Codex and 1 Claude, here and in the return below.
            auto& tree = trees[kind == Agent::Codex ? 0 : 1];
            tree.root = root;
            tree.home = root / (kind == Agent::Codex ? "codex-home" : "claude-home");
            // Example: the default 100 MB gives a target of 100000000 bytes per agent.
            generate(tree, kind, tree_megabytes() * 1000000, random);
            // expected.json gets, under each agent's name, the files, bytes and tokens the
            // generator counted.
            expected[usage_scan::agent_name(kind)] = { { "files", tree.totals.files },
                { "bytes", tree.totals.bytes }, { "tokens", tree.totals.tokens } };
        }
        files::write_atomically(root / "expected.json", expected.dump(2) + "\n").value();
        std::atexit([] {
            std::error_code ignored;
            // Both trees share this root, so removing it at exit takes both trees, the case copies
            // and expected.json.
            fs::remove_all(trees[0].root, ignored);
        });
    }
    return trees[agent == Agent::Codex ? 0 : 1];
}

// A copy of the agent's tree for one case, removed when the case ends.
class TreeCopy {
public:
    // Copies the agent's home into a fresh case-XXXXXX folder under the shared root and makes an
    // empty data folder beside it, so one case's scans and cursor files never meet another's.
    explicit TreeCopy(Agent agent)
        : m_tree(tree_of(agent))
    {
        std::string pattern = (m_tree.root / "case-XXXXXX").string();
        m_folder = ::mkdtemp(pattern.data());
        fs::copy(m_tree.home, home(), fs::copy_options::recursive);
        fs::create_directories(data_folder());
    }
    ~TreeCopy()
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    // Not copyable, so only one object removes the folder.
    TreeCopy(const TreeCopy&) = delete;
    TreeCopy& operator=(const TreeCopy&) = delete;

    fs::path home() const { return m_folder / "home"; }
    fs::path data_folder() const { return m_folder / "data"; }
    const Tree& tree() const { return m_tree; }

private:
    // Refers to a static tree from tree_of, which outlives every case.
    const Tree& m_tree;
    fs::path m_folder;
};

// -- Measuring ---------------------------------------------------------------------------------

double cpu_seconds(int who)
{
    // User plus system time; RUSAGE_SELF sums the process's threads, RUSAGE_CHILDREN only children
    // that have ended and been waited for, so a pass costs the difference of two readings around
    // it.
    rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Totals per key over all passes of a case; wall and cpu add up, bytes and tokens_found keep the
// latest pass.
struct Measured {
    double wall { 0 };
    double cpu { 0 };
    std::uint64_t passes { 0 };
    std::uint64_t bytes { 0 };
    std::uint64_t tokens_found { 0 };
};

// What each side measured, by kind of log, for the closing comparison.
std::map<std::string, Measured> g_measured;
// Set by any case whose totals do not match; main then returns 1.
bool g_totals_wrong = false;

void record(benchmark::State& state, const std::string& key, double wall, double cpu,
    std::uint64_t bytes, std::uint64_t found)
{
    auto& m = g_measured[key];
    m.wall += wall;
    m.cpu += cpu;
    m.passes += 1;
    m.bytes = bytes;
    m.tokens_found = found;
    // The wall time becomes the iteration time for the cases registered with UseManualTime.
    state.SetIterationTime(wall);
}

void report_counters(benchmark::State& state, const std::string& key, const KindTotals& totals)
{
    auto& m = g_measured[key];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totals.bytes));
    state.counters["cpu_s"] = m.passes ? m.cpu / static_cast<double>(m.passes) : 0;
    // Example: 100000000 bytes over 5 passes in 2.5 CPU seconds gives 200 MB per CPU-second.
    state.counters["MB_per_cpu_s"] = m.cpu > 0
        ? static_cast<double>(totals.bytes) * static_cast<double>(m.passes) / m.cpu / 1e6
        : 0;
    state.counters["tokens_found"] = static_cast<double>(m.tokens_found);
    state.counters["tokens_written"] = static_cast<double>(totals.tokens);
}

// The tokens reported for the agent, or 0 when it is not in the list.
std::uint64_t tokens_of(const std::vector<usage_scan::AgentTokens>& found, Agent agent)
{
    for (auto& entry : found)
        if (entry.agent == agent)
            return entry.tokens;
    return 0;
}

// The whole history on one thread: a cursors file without offsets for any log.
void full_pass(benchmark::State& state, Agent agent)
{
    TreeCopy copy(agent);
    auto& totals = copy.tree().totals;
    std::string key = std::string("scanner ") + usage_scan::agent_name(agent);
    for (auto _ : state) {
        // Empty offsets before every pass, so each pass reads every log from the start instead of
        // resuming.
        files::write_atomically(
            copy.data_folder() / usage_scan::cursors_file_name, R"({"offsets": {}})")
            .value();
        usage_scan::UsageScanner scanner(copy.data_folder(), copy.home());
        // start runs before the clocks, so only pass() is measured.
        scanner.start();
        auto wall_start = std::chrono::steady_clock::now();
        double cpu_start = cpu_seconds(RUSAGE_SELF);
        auto found = tokens_of(scanner.pass(), agent);
        double cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
        double wall
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        record(state, key, wall, cpu, totals.bytes, found);
        // The tree's total counts each turn once, so to match it the scanner has to leave out the
        // repeated token_count lines, the repeated usage of a Claude message and the copied
        // history of forks and resumes.
        if (found != totals.tokens) {
            g_totals_wrong = true;
            state.SkipWithError(("the scanner found " + std::to_string(found)
                + " tokens, the logs hold " + std::to_string(totals.tokens))
                                    .c_str());
            // Returning ends the loop at once and leaves the counters unset for the failed case.
            return;
        }
    }
    report_counters(state, key, totals);
}
// Five manual-time passes over the whole tree per agent.
BENCHMARK_CAPTURE(full_pass, codex, Agent::Codex)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(full_pass, claude, Agent::Claude)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// A turn appended to one session between passes, as an agent at work does; the pass walks the
// whole tree, looks up every length, reads the new bytes and (unless apart) saves the cursors.
enum class Saving {
    Included,
    Apart,
};

void incremental_pass(benchmark::State& state, Agent agent, Saving saving)
{
    TreeCopy copy(agent);
    // A copy of the sessions as they ended, so new turns continue each file's clock and Codex
    // running sums; the copy changes while the tree stays as generated.
    std::vector<Session> sessions = copy.tree().sessions;
    // The first start marks the history as counted.
    usage_scan::UsageScanner scanner(copy.data_folder(), copy.home());
    scanner.start();
    Random random(7);
    std::size_t round = 0;
    std::size_t appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fixed stride through the sessions: with 500 of them, rounds 0, 1 and 2 take sessions
        // 0, 419 and 338.
        auto& session = sessions[(round++ * 7919) % sessions.size()];
        // Written now: the scanner takes Claude lines older than its first start for copies.
        session.clock = std::max<std::int64_t>(session.clock, std::time(nullptr));
        std::string turn;
        // A new session id each round, and an empty parent so the first appended line has
        // parentUuid null.
        ClaudeContext context { "5f0c2a1e-0000-4000-8000-" + random.hex(12), "" };
        std::uint64_t spent = agent == Agent::Codex
            ? write_codex_turn(turn, session, random)
            : write_claude_turn(turn, session, context, random);
        // Appended after the file's existing bytes, outside the timed part like the writing of the
        // turn.
        std::ofstream(copy.home() / session.relative, std::ios::app | std::ios::binary) << turn;
        appended = turn.size();
        state.ResumeTiming();
        // The scan must report the appended turn's tokens alone, as they must equal spent; the
        // history counted at start and in earlier rounds must not come back.
        auto found = tokens_of(scanner.scan(), agent);
        // With Apart, the cursor save runs outside the timed part.
        if (saving == Saving::Apart)
            state.PauseTiming();
        scanner.save_if_changed();
        if (saving == Saving::Apart)
            state.ResumeTiming();
        if (found != spent) {
            g_totals_wrong = true;
            state.SkipWithError(("a pass found " + std::to_string(found)
                + " tokens of an appended turn of " + std::to_string(spent))
                                    .c_str());
            return;
        }
    }
    // Size of the last appended turn, and the number of log files in the tree.
    state.counters["appended_bytes"] = static_cast<double>(appended);
    state.counters["logs"] = static_cast<double>(sessions.size());
}
// Real time, so the paused parts are left out while waiting on the disk is not.
BENCHMARK_CAPTURE(incremental_pass, codex, Agent::Codex, Saving::Included)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(incremental_pass, claude, Agent::Claude, Saving::Included)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// Without the save of usage-cursors.json, which flushes the file to disk.
BENCHMARK_CAPTURE(incremental_pass, codex_scan_only, Agent::Codex, Saving::Apart)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(incremental_pass, claude_scan_only, Agent::Claude, Saving::Apart)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One full pass fills the scanner's state first; the rounds then time serialize_cursors alone,
// without writing the file.
void save_cursors(benchmark::State& state, Agent agent)
{
    TreeCopy copy(agent);
    files::write_atomically(
        copy.data_folder() / usage_scan::cursors_file_name, R"({"offsets": {}})")
        .value();
    usage_scan::UsageScanner scanner(copy.data_folder(), copy.home());
    scanner.start();
    (void)scanner.pass();
    for (auto _ : state)
        benchmark::DoNotOptimize(usage_scan::serialize_cursors(scanner.state()));
    // Size of the serialized cursors for the whole tree.
    state.counters["file_bytes"]
        = static_cast<double>(usage_scan::serialize_cursors(scanner.state()).size());
}
BENCHMARK_CAPTURE(save_cursors, serialize_codex, Agent::Codex)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(save_cursors, serialize_claude, Agent::Claude)->Unit(benchmark::kMicrosecond);

// QM_CCUSAGE is returned as given, without a check that it exists; otherwise the bin path is tried
// under QM_SOURCE_DIR when set, then under the current folder.
std::optional<std::string> find_ccusage()
{
    if (const char* path = std::getenv("QM_CCUSAGE"))
        return std::string(path);
    for (const char* base : { static_cast<const char*>(std::getenv("QM_SOURCE_DIR")), "." }) {
        if (!base)
            continue;
        auto candidate = fs::path(base) / "tests/mcp/agent_clis/node_modules/.bin/ccusage";
        if (fs::exists(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

// The totals.totalTokens of ccusage's JSON report, or 0 when the output does not parse, has no
// totals object or no unsigned number there.
std::uint64_t ccusage_total(const std::string& out)
{
    auto parsed = json::parse(out);
    if (parsed.is_error())
        return 0;
    auto& root = parsed.value().root();
    auto totals = root.find("totals");
    if (totals == root.end() || !totals->is_object())
        return 0;
    auto total = totals->find("totalTokens");
    return total != totals->end() && total->is_number_unsigned() ? total->get<std::uint64_t>() : 0;
}

enum class Logs {
    Tree,
    None,
};

// On the tree, and on a home with the log folders but no logs: what it costs to start.
void ccusage_pass(benchmark::State& state, Agent agent, Logs logs)
{
    auto program = find_ccusage();
    if (!program) {
        state.SkipWithError("ccusage not installed (tests/mcp/agent_clis: npm install)");
        return;
    }
    TreeCopy copy(agent);
    bool codex = agent == Agent::Codex;
    KindTotals totals = copy.tree().totals;
    // Logs::None empties the home and leaves only the two log folders, with zero totals, so the
    // run shows ccusage's start and is recorded under start rather than ccusage.
    if (logs == Logs::None) {
        fs::remove_all(copy.home());
        fs::create_directories(copy.home() / ".codex/sessions");
        fs::create_directories(copy.home() / ".claude/projects");
        totals = {};
    }
    std::string key
        = std::string(logs == Logs::None ? "start " : "ccusage ") + usage_scan::agent_name(agent);
    Command command;
    // Its Codex report has no single-thread option.
    command.argv = { *program, codex ? "codex" : "claude", "daily", "--json", "--offline" };
    if (!codex)
        command.argv.push_back("--single-thread");
    // Every home-like variable points into the case copy, not the user's own folders.
    command.env_overrides
        = { { "HOME", copy.home().string() }, { "CODEX_HOME", (copy.home() / ".codex").string() },
              { "CLAUDE_CONFIG_DIR", (copy.home() / ".claude").string() }, { "NO_COLOR", "1" },
              { "TZ", "UTC" } };
    // Up to 64 MiB of output is taken from the child.
    command.output_limit = 64 << 20;
    for (auto _ : state) {
        auto wall_start = std::chrono::steady_clock::now();
        // ccusage runs as a child, so its CPU time is read from RUSAGE_CHILDREN after run returns.
        double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
        auto outcome = run(command, std::chrono::minutes(5));
        double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
        double wall
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        // A failed start or a failing exit skips the case with the run error or ccusage's error
        // output.
        if (outcome.is_error() || !outcome.value().success()) {
            state.SkipWithError(("ccusage failed: "
                + (outcome.is_error() ? outcome.error().message() : outcome.value().err))
                                    .c_str());
            return;
        }
        record(state, key, wall, cpu, totals.bytes, ccusage_total(outcome.value().out));
    }
    report_counters(state, key, totals);
}
// Three runs each; the no_logs cases give the start cost taken off in the comparison.
BENCHMARK_CAPTURE(ccusage_pass, codex, Agent::Codex, Logs::Tree)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(ccusage_pass, claude, Agent::Claude, Logs::Tree)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(ccusage_pass, codex_no_logs, Agent::Codex, Logs::None)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(ccusage_pass, claude_no_logs, Agent::Claude, Logs::None)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Mean CPU seconds per pass under the key, or -1 when the key was never measured, as when a case
// was filtered out or skipped before its first pass.
double cpu_per_pass(const std::string& key)
{
    auto found = g_measured.find(key);
    return found == g_measured.end() || found->second.passes == 0
        ? -1
        : found->second.cpu / static_cast<double>(found->second.passes);
}

double wall_per_pass(const std::string& key)
{
    auto found = g_measured.find(key);
    return found == g_measured.end() || found->second.passes == 0
        ? -1
        : found->second.wall / static_cast<double>(found->second.passes);
}

void print_comparison()
{
    std::printf("\nWhole history, one pass (%llu MB of logs per agent; expected totals in "
                "expected.json):\n",
        static_cast<unsigned long long>(tree_megabytes()));
    std::printf("%-16s %10s %10s %12s %16s %16s\n", "", "wall ms", "CPU s", "MB/CPU-s",
        "tokens found", "tokens written");
    for (Agent agent : { Agent::Codex, Agent::Claude }) {
        const char* name = usage_scan::agent_name(agent);
        for (const char* side : { "scanner ", "ccusage ", "start " }) {
            // Rows in the order scanner, ccusage, start; any side without a pass is left out.
            auto found = g_measured.find(side + std::string(name));
            if (found == g_measured.end() || found->second.passes == 0)
                continue;
            auto& m = found->second;
            double passes = static_cast<double>(m.passes);
            bool start = std::string_view(side) == "start ";
            // The start row is labelled ccusage, no logs and shows 0 MB/CPU-s and 0 tokens
            // written; tree_of here only returns trees made earlier, since a row exists only after
            // a case of that agent ran.
            std::printf("%-16s %10.1f %10.3f %12.1f %16llu %16llu\n",
                start ? (std::string("ccusage, no logs")).c_str() : found->first.c_str(),
                m.wall / passes * 1000, m.cpu / passes,
                start ? 0.0 : static_cast<double>(m.bytes) * passes / m.cpu / 1e6,
                static_cast<unsigned long long>(m.tokens_found),
                static_cast<unsigned long long>(start ? 0 : tree_of(agent).totals.tokens));
        }
        double scanner = cpu_per_pass(std::string("scanner ") + name);
        double ccusage = cpu_per_pass(std::string("ccusage ") + name);
        double start = cpu_per_pass(std::string("start ") + name);
        // Example: 0.5 CPU seconds for the scanner and 10 for ccusage print 20.00x; with a start
        // of 1 second, (10 − 1) / 0.5 prints 18.00x.
        if (scanner > 0 && ccusage > 0) {
            std::printf("%-16s scanner is %.2fx ccusage per CPU-second (%.2fx by wall time)", name,
                ccusage / scanner,
                wall_per_pass(std::string("ccusage ") + name)
                    / wall_per_pass(std::string("scanner ") + name));
            if (start > 0)
                std::printf(", %.2fx with ccusage's start taken off", (ccusage - start) / scanner);
            std::printf("\n");
        }
    }
    if (g_totals_wrong)
        std::printf("\nFAILED: the scanner's totals differ from the tokens written (see the errors "
                    "above)\n");
}

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Arguments the library does not know end the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The comparison is printed after all cases ran, and a totals mismatch makes the exit status
    // 1.
    print_comparison();
    return g_totals_wrong ? 1 : 0;
}
