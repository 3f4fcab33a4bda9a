// The MCP endpoint side by side with a server built the way the official TypeScript SDK documents
// a stateful Streamable HTTP server (tests/mcp/peers/sdk_server.mjs), in one run, driven by the
// same load generator: each connection initializes a session, then sends tools/call of pet_state
// on keep-alive, one connection at a time and 16 at once. A third server that answers every
// request with canned bytes shows what the generator itself can send on this machine. It prints
// requests/s, p50, p99 and the server's CPU time per request for each, the ratios, and each
// server's resident memory.
//
// Run it from a release build (needs node and `npm ci` in tests/mcp/peers):
//     cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF
//     -DQM_PAGE_TEST_SEAM=OFF ninja -C build/release mcp_bench taskset -c 2-7
//     build/release/mcp_bench [seconds per run, default 3] [rounds, default 3]
//
// The machine is shared, so the servers take turns within each round and every row reports the
// round with the median requests/s. Each server runs in a process of its own (this program re-runs
// itself with --serve or --canned), so the generator's memory and CPU are counted for neither.

#include "common/temp_home.h"
#include "mcp/agents_state.h"
#include "mcp/mcp_endpoint.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_shell.h"
#include "support/managed_states.h"
#include "support/process.h"
#include "support/runtime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <latch>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The id is rewritten in place for every call, as clients number their requests; the spaces keep
// the request's length fixed and are valid JSON.
constexpr std::string_view call_body
    = R"({"jsonrpc":"2.0","id":         7,"method":"tools/call","params":{"name":"pet_state","arguments":{}}})";
constexpr std::size_t id_width = 10;
constexpr std::string_view initialize_body
    = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
constexpr std::string_view initialized_body
    = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::size_t resident_kib(pid_t pid, const char* field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(std::string(field).size()));
    }
    return 0;
}

// User and system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15, counted after the command name, which may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int loopback_socket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return (x | 0x20) == (y | 0x20);
    });
}

// --serve PORT_FILE: the pet's endpoint in a headless program, until killed.
int serve(const fs::path& port_file)
{
    qm::testing::TempHome home;
    qm::platform::headless::HeadlessShell shell;
    qm::ManagedStates states;
    qm::Runtime runtime;
    qm::AppHandle app { &shell, &states, &runtime };
    states.manage(
        std::make_shared<qm::petcore::AppState>(qm::petcore::load_pet_state(home.data_folder())));
    qm::mcp::register_agents_state(app, home.data_folder(), home.path(), {});
    auto agents = states.try_get<qm::mcp::AgentsState>();
    agents->startup.wait_blocking();
    agents->table.with_locked(
        [](qm::mcp::AgentsTable& table) { qm::mcp::upsert_agent_record(table, "bench", true); });
    auto before = resident_kib(::getpid());
    auto state = std::make_shared<qm::mcp::McpServerState>(app, "", "0.6.3");
    auto server = qm::mcp::McpServer::bind(runtime.executor(), state, 0);
    if (server.is_error()) {
        std::fprintf(stderr, "bind: %s\n", server.error().message().c_str());
        return 1;
    }
    runtime.spawn(server.value()->serve());
    std::ofstream(port_file) << server.value()->port() << " " << before << "\n";
    for (;;)
        std::this_thread::sleep_for(1h);
}

// --canned PORT_FILE: reads each request (header and Content-Length body) and sends the same
// bytes back every time, a thread per connection; nothing a server could answer faster.
int canned(const fs::path& port_file)
{
    // What the endpoint answers pet_state for a new pet, so that the generator reads as much.
    constexpr std::string_view body
        = R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"acorns\":0,\"age_days\":0,\"agent_tasks\":0,\"bond\":0.0,\"daily_quest\":{\"description\":\"轻轻摸摸Bibo，今天就算好好见过面啦。\",\"done\":false,\"kind\":\"pat\",\"progress\":0,\"reward\":\"+12 成长 · +8 🌰\",\"target\":1,\"title\":\"摸摸我一下\"},\"daily_quest_completed\":false,\"dozing\":false,\"emotion\":\"happy\",\"energy\":0.800000011920929,\"equipped\":\"\",\"exp\":0,\"exp_next\":100,\"level\":1,\"mood\":0.800000011920929,\"name\":\"Bibo\",\"named\":false,\"stage\":\"🥜 萌新\",\"streak\":0,\"tokens_today\":0}","type":"text"}],"isError":false}})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: "
                              "application/json\r\nMcp-Session-Id: canned\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    int listener = loopback_socket();
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 128) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("canned server");
        return 1;
    }
    std::ofstream(port_file) << ntohs(address.sin_port) << " " << resident_kib(::getpid()) << "\n";
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd, reply] {
            std::string inbox;
            char chunk[16384];
            for (;;) {
                auto end = inbox.find("\r\n\r\n");
                std::size_t need = std::string::npos;
                if (end != std::string::npos) {
                    auto at = inbox.find("Content-Length: ");
                    std::size_t body
                        = at < end ? std::strtoul(inbox.c_str() + at + 16, nullptr, 10) : 0;
                    need = end + 4 + body;
                }
                if (need <= inbox.size()) {
                    inbox.erase(0, need);
                    if (!send_all(fd, reply))
                        break;
                    continue;
                }
                auto got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                inbox.append(chunk, static_cast<std::size_t>(got));
            }
            ::close(fd);
        }).detach();
    }
}

struct Reply {
    unsigned status { 0 };
    std::string session;
};

// One keep-alive connection speaking just enough HTTP/1.1 for these servers' replies
// (Content-Length or chunked bodies). The tools/call request is built once, so the generator
// spends next to nothing per request beyond the two system calls.
class Connection {
public:
    explicit Connection(std::uint16_t port)
        : m_port(port)
        , m_fd(loopback_socket())
    {
        auto address = loopback_address(port);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::perror("connect");
    }
    // Ends the session first, as clients do when they are done, so that no server piles them up.
    ~Connection()
    {
        if (!m_session.empty())
            post("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port)
                    + "\r\nMcp-Session-Id: " + m_session + "\r\nContent-Length: 0\r\n\r\n",
                false);
        ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void initialize()
    {
        auto reply = post(request(initialize_body, "?client=bench"), true);
        m_session = reply.session;
        post(request(initialized_body), false);
        m_call = request(call_body);
        m_id_at = m_call.size() - call_body.size() + call_body.find("7") + 1 - id_width;
    }

    // One tools/call round trip; the reply's status, 0 when the connection failed.
    unsigned call()
    {
        auto id = std::to_string(++m_next_id);
        m_call.replace(m_id_at, id_width, std::string(id_width - id.size(), ' ') + id);
        return post(m_call, false).status;
    }

private:
    std::string request(std::string_view body, std::string_view query = {}) const
    {
        std::string text = "POST /mcp" + std::string(query)
            + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port)
            + "\r\nContent-Type: application/json\r\nAccept: application/json, "
              "text/event-stream\r\n";
        if (!m_session.empty())
            text += "Mcp-Session-Id: " + m_session + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        text += body;
        return text;
    }

    // Until `count` bytes are buffered past m_start; false when the connection ended.
    bool fill(std::size_t count)
    {
        while (m_inbox.size() - m_start < count) {
            if (m_start > 0) {
                m_inbox.erase(0, m_start);
                m_start = 0;
            }
            char chunk[16384];
            auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            m_inbox.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    // The offset of `marker` at or after m_start + from, reading more as needed.
    std::optional<std::size_t> find(std::string_view marker, std::size_t from = 0)
    {
        for (;;) {
            auto at = std::string_view(m_inbox).substr(m_start).find(marker, from);
            if (at != std::string_view::npos)
                return at;
            if (!fill(m_inbox.size() - m_start + 1))
                return std::nullopt;
        }
    }

    Reply post(std::string_view bytes, bool want_session)
    {
        if (!send_all(m_fd, bytes))
            return {};
        auto end = find("\r\n\r\n");
        if (!end)
            return {};
        std::string_view head = std::string_view(m_inbox).substr(m_start, *end);
        Reply reply;
        if (head.size() > 12)
            reply.status = static_cast<unsigned>(std::atoi(head.data() + 9));
        std::optional<std::size_t> length;
        bool chunked = false;
        for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;) {
            auto next = head.find("\r\n", line + 2);
            auto field = head.substr(line + 2,
                next == std::string_view::npos ? std::string_view::npos : next - line - 2);
            auto colon = field.find(':');
            auto name = field.substr(0, colon);
            auto value
                = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (equals_ignoring_case(name, "content-length"))
                length = std::strtoul(std::string(value).c_str(), nullptr, 10);
            else if (equals_ignoring_case(name, "transfer-encoding"))
                chunked = value.find("chunked") != std::string_view::npos;
            else if (want_session && equals_ignoring_case(name, "mcp-session-id"))
                reply.session = std::string(value);
            line = next;
        }
        m_start += *end + 4;
        if (!chunked) {
            if (!fill(length.value_or(0)))
                return {};
            m_start += length.value_or(0);
            return reply;
        }
        for (;;) {
            auto size_end = find("\r\n");
            if (!size_end)
                return {};
            auto size = std::strtoul(m_inbox.c_str() + m_start, nullptr, 16);
            if (!fill(*size_end + 2 + size + 2))
                return {};
            m_start += *size_end + 2 + size + 2;
            if (size == 0)
                return reply;
        }
    }

    std::uint16_t m_port;
    int m_fd;
    std::string m_inbox;
    std::size_t m_start { 0 };
    std::string m_session;
    std::string m_call;
    std::size_t m_id_at { 0 };
    std::uint64_t m_next_id { 1 };
};

struct RunResult {
    double per_second { 0 };
    double p50_ms { 0 };
    double p99_ms { 0 };
    // The server's CPU time per request, whatever share of the machine it was given.
    double cpu_us { 0 };
    std::size_t failures { 0 };
};

RunResult load(
    std::uint16_t port, pid_t server, int connections, std::chrono::milliseconds duration)
{
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<std::size_t> failures { 0 };
    std::latch ready(connections + 1);
    std::latch go(1);
    std::vector<std::thread> threads;
    Clock::time_point until;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            Connection connection(port);
            connection.initialize();
            // Warm-up, not counted.
            for (int k = 0; k < 50; ++k)
                connection.call();
            latencies[i].reserve(1 << 20);
            ready.count_down();
            go.wait();
            while (Clock::now() < until) {
                auto sent = Clock::now();
                if (auto status = connection.call(); status != 200 && failures++ == 0)
                    std::fprintf(stderr, "first failure: status %u\n", status);
                latencies[i].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    ready.arrive_and_wait();
    double cpu_before = cpu_ms(server);
    auto start = Clock::now();
    until = start + duration;
    go.count_down();
    for (auto& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu_used = cpu_ms(server) - cpu_before;
    std::vector<double> all;
    for (auto& each : latencies)
        all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    RunResult result;
    result.per_second = all.size() / seconds;
    result.p50_ms = all.empty() ? 0 : all[all.size() / 2];
    result.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    result.cpu_us = all.empty() ? 0 : 1000 * cpu_used / static_cast<double>(all.size());
    result.failures = failures;
    return result;
}

struct Served {
    const char* name;
    qm::Child child;
    std::uint16_t port;
    std::size_t rss_before_kib;
};

std::optional<Served> start_server(
    const char* name, std::vector<std::string> argv, const fs::path& port_file)
{
    qm::Command command;
    command.argv = std::move(argv);
    command.argv.push_back(port_file.string());
    command.stdout_mode = qm::OutputMode::Discard;
    command.stderr_mode = qm::OutputMode::File;
    command.output_file = port_file.string() + ".log";
    auto child = qm::Child::spawn(command);
    if (child.is_error()) {
        std::cerr << child.error().message() << "\n";
        return std::nullopt;
    }
    unsigned port = 0;
    std::size_t before = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        // The SDK server writes its port alone.
        std::ifstream(port_file) >> port >> before;
    }
    if (port == 0)
        return std::nullopt;
    return Served { name, child.release_value(), static_cast<std::uint16_t>(port), before };
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return serve(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--canned")
        return canned(argv[2]);

    auto seconds
        = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
    int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    fs::path peers = fs::path(QM_SOURCE_DIR) / "tests/mcp/peers";
    std::string scratch_pattern
        = (fs::temp_directory_path() / "quillmoss-mcp-bench-XXXXXX").string();
    fs::path scratch = ::mkdtemp(scratch_pattern.data());
    auto self = fs::canonical("/proc/self/exe").string();

    struct Spec {
        const char* name;
        std::vector<std::string> argv;
    };
    const Spec specs[] = {
        { "quillmoss", { self, "--serve" } },
        { "sdk", { "node", (peers / "sdk_server.mjs").string() } },
        { "canned", { self, "--canned" } },
    };
    std::vector<Served> servers;
    for (const auto& spec : specs) {
        auto started
            = start_server(spec.name, spec.argv, scratch / (std::string(spec.name) + ".port"));
        if (!started) {
            std::cerr << spec.name << " did not start (is `npm ci` done in tests/mcp/peers?)\n";
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
            return 1;
        }
        servers.push_back(std::move(*started));
    }
    std::size_t sdk_idle = resident_kib(servers[1].child.pid());

    // Node compiles its hot paths while it runs: every server gets the same untimed second first.
    for (auto& server : servers)
        load(server.port, server.child.pid(), 16, 1000ms);

    constexpr int widths[] = { 1, 16 };
    // results[width][server][round]
    std::vector<std::vector<std::vector<RunResult>>> results(
        2, std::vector<std::vector<RunResult>>(servers.size()));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t w = 0; w < 2; ++w) {
            for (std::size_t s = 0; s < servers.size(); ++s)
                results[w][s].push_back(
                    load(servers[s].port, servers[s].child.pid(), widths[w], seconds));
        }
    }
    auto median = [](std::vector<RunResult> runs) {
        std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.per_second < b.per_second; });
        return runs[runs.size() / 2];
    };

    std::string load_average;
    std::getline(std::ifstream("/proc/loadavg"), load_average);
    std::printf("%d round(s) of %.1f s per row, the median round shown; load average %s\n", rounds,
        seconds.count() / 1000.0, load_average.c_str());
    std::printf("%-10s %5s %12s %9s %9s %12s %9s\n", "server", "conns", "requests/s", "p50 ms",
        "p99 ms", "CPU us/req", "failures");
    std::vector<std::vector<RunResult>> shown(2);
    for (std::size_t w = 0; w < 2; ++w) {
        for (std::size_t s = 0; s < servers.size(); ++s) {
            auto row = median(results[w][s]);
            shown[w].push_back(row);
            std::printf("%-10s %5d %12.0f %9.3f %9.3f %12.1f %9zu\n", servers[s].name, widths[w],
                row.per_second, row.p50_ms, row.p99_ms, row.cpu_us, row.failures);
        }
    }
    for (std::size_t w = 0; w < 2; ++w)
        std::printf("at %2d connection(s): quillmoss %.1fx the SDK server's requests/s, %.0f%% of "
                    "the generator's ceiling\n",
            widths[w], shown[w][0].per_second / shown[w][1].per_second,
            100 * shown[w][0].per_second / shown[w][2].per_second);

    auto& ours = servers[0];
    auto ours_rss = resident_kib(ours.child.pid());
    auto ours_peak = resident_kib(ours.child.pid(), "VmHWM:");
    std::printf("quillmoss resident: %.1f MB before the endpoint, %.1f MB after the runs (peak "
                "%.1f MB): the endpoint added %.1f MB\n",
        ours.rss_before_kib / 1024.0, ours_rss / 1024.0, ours_peak / 1024.0,
        (static_cast<double>(ours_peak) - static_cast<double>(ours.rss_before_kib)) / 1024.0);
    std::printf("sdk resident: %.1f MB idle, %.1f MB after the runs (peak %.1f MB)\n",
        sdk_idle / 1024.0, resident_kib(servers[1].child.pid()) / 1024.0,
        resident_kib(servers[1].child.pid(), "VmHWM:") / 1024.0);

    for (auto& server : servers)
        server.child.kill();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
