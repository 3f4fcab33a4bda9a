// The usage scanner over a generated log tree (100 MB of Codex logs and 100 MB of Claude Code logs
// by default, QM_USAGE_BENCH_MB to change): a first pass over the whole history on one thread,
// an incremental pass that finds 1 KB appended, and in the same run ccusage (npm, single-threaded,
// offline) over the same trees. The logs repeat usage the way the real ones do (Codex re-emits
// token_count events, Claude Code writes a line per content block), so the token totals of the
// scanner and of ccusage are printed side by side as counters.
//
// ccusage is looked for in QM_CCUSAGE, else tests/mcp/agent_clis/node_modules/.bin/ccusage under
// QM_SOURCE_DIR or the current folder; without it those rows are skipped.

#include "support/files.h"
#include "support/json.h"
#include "support/process.h"
#include "usage_scan/usage_scanner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Builds two generated log homes once per process, one holding Codex rollouts and one holding
// Claude Code sessions, then times the usage scanner and ccusage against them. tree() writes both
// homes the first time any benchmark asks for one, and it adds up bytes and token totals while it
// writes. The first-pass and ccusage benchmarks report those totals as throughput and as the
// expected token count. Each scanner benchmark first writes an empty cursors file, then constructs
// a scanner and calls start() before pass() or scan(). The temporary root is removed at process
// exit.
constexpr int files_per_tree = 200;

std::uint64_t tree_megabytes()
{
    const char* value = std::getenv("QM_USAGE_BENCH_MB");
    return value ? std::strtoull(value, nullptr, 10) : 100;
}

// Wraps a seeded mt19937, so the same seed and the same order of calls always produce the same
// text and numbers.
class Words {
public:
    explicit Words(std::uint32_t seed)
        : m_random(seed)
    {
    }
    // Plain prose with escaped line feeds, as tool output and messages look in the logs.
    std::string text(std::size_t bytes)
    {
        static const char* words[] = { "the", "function", "returns", "a", "value", "when", "file", "error",
            "test", "build", "const", "std::string", "if", "return", "path", "config", "=>", "{", "}", "\\n" };
        std::string out;
        // The loop stops only after passing the requested size, so the result can be up to one
        // word and a space longer; the longest word plus space is 12 characters. It always ends
        // with a space.
        while (out.size() < bytes) {
            // The modulus must match the 20 entries above; a word added without raising it is
            // never picked.
            out += words[m_random() % 20];
            out += ' ';
        }
        return out;
    }
    std::string base64(std::size_t bytes)
    {
        // The literal holds 64 characters plus its terminator, so indexing modulo 64 stays inside
        // the alphabet.
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The string gets exactly the requested length with no padding characters; each 'A' is
        // overwritten.
        std::string out(bytes, 'A');
        for (auto& c : out)
            c = alphabet[m_random() % 64];
        return out;
    }
    // below must be nonzero, since the modulo divides by it.
    std::uint32_t number(std::uint32_t below) { return m_random() % below; }

private:
    std::mt19937 m_random;
};

// bytes is what was written to disk; tokens is the usage the generator counts once per turn or
// message, the figure a correct scan should report.
struct TreeTotals {
    std::uint64_t bytes { 0 };
    std::uint64_t tokens { 0 };
};

// Example: day 3, second 3725 gives 2025-06-04T09:02:05.725Z. The day wraps after 28, the hour
// runs from 8 to 19, and the milliseconds are simply second % 1000.
std::string timestamp(int day, int second)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2025-06-%02dT%02d:%02d:%02d.%03dZ", 1 + day % 28, 8 + second / 3600 % 12,
        second / 60 % 60, second % 60, second % 1000);
    return buffer;
}

// One Codex rollout: turns of context, messages, reasoning, tool calls and their output, and a
// token_count event that Codex writes twice.
TreeTotals write_codex_file(const fs::path& path, std::size_t target, int day, Words& words)
{
    // The session_meta line is written before the size check, so even a zero target produces one
    // line.
    std::string out = R"({"timestamp":")" + timestamp(day, 0)
        + R"(","type":"session_meta","payload":{"id":"0198","cwd":"/work/app","originator":"codex_cli_rs","cli_version":"0.44.0"}})"
        + "\n";
    // These are running sums across all turns, because total_token_usage is cumulative while
    // last_token_usage holds only the current turn.
    std::uint64_t input = 0, cached = 0, output = 0, reasoning = 0;
    int second = 1;
    // Each turn adds several kilobytes, so a file can overshoot its target by up to one turn.
    while (out.size() < target) {
        auto ts = timestamp(day, second++);
        out += R"({"timestamp":")" + ts + R"(","type":"turn_context","payload":{"cwd":"/work/app","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","summary":"auto"}})" "\n";
        out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" + words.text(400) + R"("}]}})" "\n";
        out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"reasoning","summary":[],"content":null,"encrypted_content":")" + words.base64(2500) + R"("}})" "\n";
        out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg token\"]}","call_id":"call_1"}})" "\n";
        out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" + words.text(3500) + R"("}})" "\n";
        // Input falls in 2000–21999 with half of it cached; output falls in 100–2099 with a third
        // of it reasoning.
        std::uint64_t turn_input = 2000 + words.number(20000), turn_cached = turn_input / 2;
        std::uint64_t turn_output = 100 + words.number(2000), turn_reasoning = turn_output / 3;
        input += turn_input;
        cached += turn_cached;
        output += turn_output;
        reasoning += turn_reasoning;
        // total_tokens is input plus output only; cached and reasoning tokens are parts of those
        // two, not additions to them.
        auto usage = [](std::uint64_t i, std::uint64_t c, std::uint64_t o, std::uint64_t r) {
            return R"({"input_tokens":)" + std::to_string(i) + R"(,"cached_input_tokens":)" + std::to_string(c)
                + R"(,"output_tokens":)" + std::to_string(o) + R"(,"reasoning_output_tokens":)" + std::to_string(r)
                + R"(,"total_tokens":)" + std::to_string(i + o) + "}";
        };
        std::string event = R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
            + usage(input, cached, output, reasoning) + R"(,"last_token_usage":)"
            + usage(turn_input, turn_cached, turn_output, turn_reasoning)
            + R"(,"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300,"resets_in_seconds":9000},"secondary":null}}})"
            + "\n";
        // The event line is written twice, unchanged. The returned total counts the turn only
        // once, so tokens_found equals tokens_written only when the repeat is not added again.
        out += event + event;
        out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"agent_message","message":")" + words.text(300) + R"("}})" "\n";
    }
    files::write_atomically(path, out).value();
    // input + output equals total_tokens in the file's last token_count event.
    return { out.size(), input + output };
}

// One Claude Code session: prompts, tool results, and assistant responses written one line per
// content block with the same message id and usage.
TreeTotals write_claude_file(const fs::path& path, std::size_t target, int file, int day, Words& words)
{
    std::string out;
    std::uint64_t tokens = 0;
    int second = 0;
    int message = 0;
    // The file number is appended to sessionId, so each file is a separate session.
    std::string common = R"("isSidechain":false,"userType":"external","cwd":"/work/app","sessionId":"5f0c2a1e-)"
        + std::to_string(file) + R"(","version":"1.0.80","gitBranch":"main",)";
    while (out.size() < target) {
        auto ts = timestamp(day, second++);
        out += R"({"parentUuid":"a1",)" + common + R"("type":"user","message":{"role":"user","content":")" + words.text(300)
            + R"("},"uuid":"u)" + std::to_string(second) + R"(","timestamp":")" + ts + R"("})" "\n";
        // The id is unique for each file and turn, and all three assistant lines of the turn below
        // repeat it.
        std::string id = "msg_01" + std::to_string(file) + "x" + std::to_string(message++);
        // Ranges: input 3–52, cache creation 0–4999, cache read 10000–49999, output 20–1519.
        std::uint64_t in = 3 + words.number(50), creation = words.number(5000), read = 10000 + words.number(40000),
                      output = 20 + words.number(1500);
        std::string usage = R"("usage":{"input_tokens":)" + std::to_string(in) + R"(,"cache_creation_input_tokens":)"
            + std::to_string(creation) + R"(,"cache_read_input_tokens":)" + std::to_string(read)
            + R"(,"output_tokens":)" + std::to_string(output) + R"(,"service_tier":"standard"})";
        // Counted once per message, even though the same usage appears on three lines; summing
        // every line would triple it.
        tokens += in + creation + read + output;
        const char* blocks[] = { R"({"type":"thinking","thinking":")", R"({"type":"text","text":")",
            R"({"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":")" };
        for (int block = 0; block < 3; ++block) {
            // The tool_use block also closes its input object, which is why it needs one more
            // brace.
            std::string content = blocks[block] + words.text(block == 0 ? 700 : 350) + (block == 2 ? "\"}}" : "\"}");
            out += R"({"parentUuid":"u1",)" + common + R"("message":{"id":")" + id
                + R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + content
                + R"(],"stop_reason":null,"stop_sequence":null,)" + usage + R"(},"requestId":"req_)" + id
                + R"(","type":"assistant","uuid":"a)" + std::to_string(second) + "_" + std::to_string(block)
                + R"(","timestamp":")" + ts + R"("})" "\n";
        }
        out += R"({"parentUuid":"a2",)" + common + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")"
            + words.text(3000) + R"("}]},"uuid":"t)" + std::to_string(second) + R"(","timestamp":")" + ts + R"("})" "\n";
    }
    files::write_atomically(path, out).value();
    return { out.size(), tokens };
}

// Each home holds logs of one agent only, so the totals for the other agent stay zero.
struct Tree {
    fs::path home;
    TreeTotals codex;
    TreeTotals claude;
};

// Two homes, one per agent, so each can be measured on its own.
const Tree& tree(usage_scan::Agent agent)
{
    // Both trees are static and are generated once, on the first call, whichever agent the call
    // asks for.
    static Tree trees[2];
    static bool made = false;
    if (!made) {
        made = true;
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
        std::string pattern = (fs::temp_directory_path() / "quillmoss-usage-bench-XXXXXX").string();
        fs::path root = ::mkdtemp(pattern.data());
        // With the default 100 MB: 100 × 1,000,000 / 200 = 500,000 bytes per file, or about 100 MB
        // per home.
        std::size_t per_file = tree_megabytes() * 1000000 / files_per_tree;
        // One generator serves both homes in sequence, so the Claude content depends on how many
        // values the Codex files used, and therefore on the size setting.
        Words words(42);
        for (int i = 0; i < 2; ++i) {
            trees[i].home = root / (i == 0 ? "codex-home" : "claude-home");
            for (int file = 0; file < files_per_tree; ++file) {
                // Ten consecutive files share a day, so 200 files span 20 days; Codex day folders
                // are named 1 to 20, without padding.
                int day = file / 10;
                if (i == 0) {
                    auto path = trees[i].home / ".codex/sessions/2025/06" / std::to_string(1 + day)
                        / ("rollout-2025-06-" + std::to_string(file) + ".jsonl");
                    auto t = write_codex_file(path, per_file, day, words);
                    trees[i].codex.bytes += t.bytes;
                    trees[i].codex.tokens += t.tokens;
                } else {
                    // Claude sessions are spread over 40 project folders by file % 40, five
                    // sessions per folder.
                    auto path = trees[i].home / ".claude/projects" / ("-work-app-" + std::to_string(file % 40))
                        / ("session-" + std::to_string(file) + ".jsonl");
                    auto t = write_claude_file(path, per_file, file, day, words);
                    trees[i].claude.bytes += t.bytes;
                    trees[i].claude.tokens += t.tokens;
                }
            }
        }
        // The capture-less lambda converts to a plain function pointer; it removes the shared
        // temporary root, the parent of both homes.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(trees[0].home.parent_path(), ignored);
        });
    }
    return trees[agent == usage_scan::Agent::Codex ? 0 : 1];
}

// Returns the totals for the agent whose home was chosen; the other set in that Tree is zero.
const TreeTotals& totals_of(usage_scan::Agent agent)
{
    auto& t = tree(agent);
    return agent == usage_scan::Agent::Codex ? t.codex : t.claude;
}

// The scanner keeps its cursors file in this folder inside the home it scans.
fs::path bench_data_folder(const Tree& t) { return t.home / "data"; }

// A cursors file without offsets for any log: the pass reads the whole history.
void reset_cursors(const Tree& t)
{
    // With no offsets recorded, the next pass reads every log from its first byte.
    files::write_atomically(bench_data_folder(t) / usage_scan::cursors_file_name, R"({"offsets": {}})").value();
}

// Resetting the cursors and constructing the scanner happen with timing paused, so only pass() is
// measured. The last iteration's first result supplies tokens_found.
void first_pass(benchmark::State& state, usage_scan::Agent agent)
{
    auto& t = tree(agent);
    std::uint64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_cursors(t);
        usage_scan::UsageScanner scanner(bench_data_folder(t), t.home);
        scanner.start();
        state.ResumeTiming();
        auto tokens = scanner.pass();
        found = tokens.empty() ? 0 : tokens.front().tokens;
    }
    // Bytes processed is iterations times the tree size, which the library turns into throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totals_of(agent).bytes));
    state.counters["tokens_found"] = static_cast<double>(found);
    state.counters["tokens_written"] = static_cast<double>(totals_of(agent).tokens);
}
BENCHMARK_CAPTURE(first_pass, codex, usage_scan::Agent::Codex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(first_pass, claude, usage_scan::Agent::Claude)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 KB appended to one log between passes; the pass walks the whole tree, looks up every
// length, reads the new bytes and saves the cursors.
enum class Saving {
    // The save of the cursors is timed together with the scan.
    Included,
    // Timing is paused around the save, so only the scan is measured.
    Apart,
};

// The untimed setup runs a full pass first, so cursors exist for every log and each timed scan
// finds only the newly appended lines.
void incremental_pass(benchmark::State& state, usage_scan::Agent agent, Saving saving)
{
    auto& t = tree(agent);
    reset_cursors(t);
    usage_scan::UsageScanner scanner(bench_data_folder(t), t.home);
    scanner.start();
    (void)scanner.pass();
    auto logs = usage_scan::collect_usage_logs(t.home);
    std::string appended;
    Words words(7);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        appended.clear();
        if (agent == usage_scan::Agent::Codex) {
            // The cumulative total climbs by 1000 each round, matching last_token_usage, and it
            // starts far above the totals the generated files reach at the default size.
            std::uint64_t total = 1'000'000'000ull + static_cast<std::uint64_t>(round) * 1000;
            appended = R"({"timestamp":"2025-06-30T10:00:00.000Z","type":"event_msg","payload":{"type":"agent_message","message":")" + words.text(500) + "\"}}\n";
            appended += R"({"timestamp":"2025-06-30T10:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)"
                + std::to_string(total) + R"(,"cached_input_tokens":0,"output_tokens":0,"reasoning_output_tokens":0,"total_tokens":)"
                + std::to_string(total) + R"(},"last_token_usage":{"total_tokens":1000}}}})" "\n";
        } else {
            // A new message id each round means the appended line cannot share an id with an
            // earlier message.
            appended = R"({"type":"assistant","message":{"id":"msg_inc)" + std::to_string(round)
                + R"(","role":"assistant","content":[{"type":"text","text":")" + words.text(800)
                + R"("}],"usage":{"input_tokens":10,"output_tokens":20}},"timestamp":"2999-01-01T00:00:00.000Z"})" "\n";
        }
        // round % logs.size() rotates through the logs, starting at index 1. The temporary stream
        // flushes and closes at the end of the statement, before timing resumes.
        std::ofstream(logs[static_cast<std::size_t>(round) % logs.size()].path, std::ios::app) << appended;
        state.ResumeTiming();
        // Keeps the scan result from being optimized away.
        benchmark::DoNotOptimize(scanner.scan());
        if (saving == Saving::Apart)
            state.PauseTiming();
        scanner.save_if_changed();
        if (saving == Saving::Apart)
            state.ResumeTiming();
    }
    // Reports the size of the last round's appended text.
    state.counters["appended_bytes"] = static_cast<double>(appended.size());
    state.counters["logs"] = static_cast<double>(logs.size());
}
BENCHMARK_CAPTURE(incremental_pass, codex, usage_scan::Agent::Codex, Saving::Included)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(incremental_pass, claude, usage_scan::Agent::Claude, Saving::Included)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Without the save of usage-cursors.json, which flushes the file to disk.
BENCHMARK_CAPTURE(incremental_pass, codex_scan_only, usage_scan::Agent::Codex, Saving::Apart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(incremental_pass, claude_scan_only, usage_scan::Agent::Claude, Saving::Apart)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Measures only the serialization of the state left by a full pass; nothing is written to disk
// inside the loop.
void save_cursors(benchmark::State& state, usage_scan::Agent agent)
{
    auto& t = tree(agent);
    reset_cursors(t);
    usage_scan::UsageScanner scanner(bench_data_folder(t), t.home);
    scanner.start();
    (void)scanner.pass();
    for (auto _ : state)
        benchmark::DoNotOptimize(usage_scan::serialize_cursors(scanner.state()));
    // Serialized once more outside the loop to report how large the cursors text is.
    state.counters["file_bytes"] = static_cast<double>(usage_scan::serialize_cursors(scanner.state()).size());
}
BENCHMARK_CAPTURE(save_cursors, serialize_codex, usage_scan::Agent::Codex)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(save_cursors, serialize_claude, usage_scan::Agent::Claude)->Unit(benchmark::kMicrosecond);

// QM_CCUSAGE is returned without checking that the file exists; the two folder candidates are
// checked, source folder first.
std::optional<std::string> find_ccusage()
{
    if (const char* path = std::getenv("QM_CCUSAGE"))
        return std::string(path);
    // The cast gives both entries the type const char*, so the braced list can deduce one element
    // type from getenv's char* and the string literal.
    for (const char* base : { static_cast<const char*>(std::getenv("QM_SOURCE_DIR")), "." }) {
        if (!base)
            continue;
        auto candidate = fs::path(base) / "tests/mcp/agent_clis/node_modules/.bin/ccusage";
        if (fs::exists(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

// Returns 0 on unparsable output or a missing or non-unsigned totals.totalTokens, so a failed read
// appears as tokens_found 0 rather than as an error.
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

void ccusage_pass(benchmark::State& state, usage_scan::Agent agent)
{
    auto program = find_ccusage();
    if (!program) {
        // Without ccusage the row is reported as skipped, not failed.
        state.SkipWithError("ccusage not installed (tests/mcp/agent_clis: npm ci)");
        return;
    }
    auto& t = tree(agent);
    bool codex = agent == usage_scan::Agent::Codex;
    Command command;
    // ccusage's offline and single-thread flags keep the comparison with the scanner's
    // single-threaded first pass on local work only.
    command.argv = { *program, codex ? "codex" : "claude", "daily", "--json", "--offline", "--single-thread" };
    // The environment points ccusage's home and agent folders at the generated home instead of the
    // user's real ones.
    command.env_overrides = { { "HOME", t.home.string() }, { "CODEX_HOME", (t.home / ".codex").string() },
        { "CLAUDE_CONFIG_DIR", (t.home / ".claude").string() }, { "NO_COLOR", "1" } };
    std::uint64_t found = 0;
    for (auto _ : state) {
        // Each run may take up to five minutes; a run error or an unsuccessful exit skips the rest
        // of the row.
        auto outcome = run(command, std::chrono::minutes(5));
        if (outcome.is_error() || !outcome.value().success()) {
            state.SkipWithError("ccusage failed");
            return;
        }
        found = ccusage_total(outcome.value().out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totals_of(agent).bytes));
    state.counters["tokens_found"] = static_cast<double>(found);
    state.counters["tokens_written"] = static_cast<double>(totals_of(agent).tokens);
}
// Three fixed iterations bound the time, because each one starts an external process that reads
// the whole tree.
BENCHMARK_CAPTURE(ccusage_pass, codex, usage_scan::Agent::Codex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(ccusage_pass, claude, usage_scan::Agent::Claude)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}
