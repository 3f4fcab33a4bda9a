// The MCP endpoint side by side with a small server built with the official TypeScript SDK
// (tests/mcp/peers/sdk_server.mjs), in one run: tools/call round trips on keep-alive
// connections, one connection at a time and 16 at once, and each server's resident memory.
//
// Usage: mcp_bench [seconds per run, default 3]. Needs node and `npm ci` in tests/mcp/peers.
// Each server runs in a process of its own (this program re-runs itself with --serve), so the
// load generator's memory is counted for neither.

// g++ 12 at -O2 warns falsely inside Beast's response parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/temp_home.h"
#include "mcp/agents_state.h"
#include "mcp/mcp_endpoint.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_shell.h"
#include "support/managed_states.h"
#include "support/process.h"
#include "support/runtime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string call_body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"pet_state","arguments":{}}})";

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

// --serve PORT_FILE: the pet's endpoint in a headless program, until killed.
int serve(const fs::path& port_file)
{
    qm::testing::TempHome home;
    qm::platform::headless::HeadlessShell shell;
    qm::ManagedStates states;
    qm::Runtime runtime;
    qm::AppHandle app { &shell, &states, &runtime };
    states.manage(std::make_shared<qm::petcore::AppState>(qm::petcore::load_pet_state(home.data_folder())));
    qm::mcp::register_agents_state(app, home.data_folder(), home.path(), {});
    auto agents = states.try_get<qm::mcp::AgentsState>();
    agents->startup.wait_blocking();
    {
        std::lock_guard lock(agents->mutex);
        qm::mcp::upsert_agent_record(*agents, "bench", true);
    }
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

struct Reply {
    unsigned status { 0 };
    std::string session;
};

// One keep-alive connection speaking just enough HTTP/1.1 for these replies (Content-Length).
class Connection {
public:
    explicit Connection(std::uint16_t port)
        : m_port(port)
        , m_socket(m_io)
    {
        m_socket.connect({ boost::asio::ip::address_v4::loopback(), port });
        m_socket.set_option(tcp::no_delay(true));
    }

    Reply post(const std::string& body, const std::string& query = "")
    {
        std::string request = "POST /mcp" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port)
            + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
        if (!m_session.empty())
            request += "Mcp-Session-Id: " + m_session + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(m_socket, boost::asio::buffer(request));

        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        http::read(m_socket, m_buffer, parser);
        Reply reply;
        reply.status = parser.get().result_int();
        if (auto session = parser.get().find("mcp-session-id"); session != parser.get().end())
            reply.session = std::string(session->value());
        return reply;
    }

    void initialize()
    {
        auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
            "?client=bench");
        m_session = reply.session;
        post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

private:
    std::uint16_t m_port;
    boost::asio::io_context m_io;
    tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
    std::string m_session;
};

struct RunResult {
    double per_second { 0 };
    double p50_ms { 0 };
    double p99_ms { 0 };
    std::size_t failures { 0 };
};

RunResult load(std::uint16_t port, int connections, std::chrono::milliseconds duration)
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
                connection.post(call_body);
            ready.count_down();
            go.wait();
            while (Clock::now() < until) {
                auto sent = Clock::now();
                if (auto status = connection.post(call_body).status; status != 200 && failures++ == 0)
                    std::fprintf(stderr, "first failure: status %u\n", status);
                latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    ready.arrive_and_wait();
    auto start = Clock::now();
    until = start + duration;
    go.count_down();
    for (auto& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& each : latencies)
        all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    RunResult result;
    result.per_second = all.size() / seconds;
    result.p50_ms = all.empty() ? 0 : all[all.size() / 2];
    result.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    result.failures = failures;
    return result;
}

struct Served {
    qm::Child child;
    std::uint16_t port;
    std::size_t rss_before_kib;
};

std::optional<Served> start_server(std::vector<std::string> argv, const fs::path& port_file)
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
    for (int i = 0; i < 300 && !fs::exists(port_file); ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(100ms);
    std::ifstream in(port_file);
    unsigned port = 0;
    std::size_t before = 0;
    if (!(in >> port))
        return std::nullopt;
    in >> before;
    return Served { child.release_value(), static_cast<std::uint16_t>(port), before };
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return serve(argv[2]);

    auto seconds = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
    fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
    fs::path peers = source / "tests/mcp/peers";
    std::string scratch_pattern = (fs::temp_directory_path() / "quillmoss-mcp-bench-XXXXXX").string();
    fs::path scratch = ::mkdtemp(scratch_pattern.data());

    auto ours = start_server({ fs::canonical("/proc/self/exe").string(), "--serve" }, scratch / "ours.port");
    auto sdk = start_server({ "node", (peers / "sdk_server.mjs").string() }, scratch / "sdk.port");
    if (!ours || !sdk) {
        std::cerr << "a server did not start (is `npm ci` done in tests/mcp/peers?)\n";
        return 1;
    }
    std::size_t sdk_idle = resident_kib(sdk->child.pid());

    struct Row {
        const char* server;
        int connections;
        RunResult result;
    };
    std::vector<Row> rows;
    for (int connections : { 1, 16 }) {
        rows.push_back({ "quillmoss", connections, load(ours->port, connections, seconds) });
        rows.push_back({ "sdk", connections, load(sdk->port, connections, seconds) });
    }

    std::printf("%-10s %5s %12s %9s %9s %9s\n", "server", "conns", "requests/s", "p50 ms", "p99 ms", "failures");
    for (const auto& row : rows)
        std::printf("%-10s %5d %12.0f %9.3f %9.3f %9zu\n", row.server, row.connections, row.result.per_second,
            row.result.p50_ms, row.result.p99_ms, row.result.failures);
    for (int i = 0; i < 2; ++i)
        std::printf("ratio at %2d connection(s): %.1fx the SDK server's requests/s\n", rows[2 * i].connections,
            rows[2 * i].result.per_second / rows[2 * i + 1].result.per_second);
    auto ours_rss = resident_kib(ours->child.pid());
    auto ours_peak = resident_kib(ours->child.pid(), "VmHWM:");
    std::printf("quillmoss resident: %.1f MB before the endpoint, %.1f MB after the runs (peak %.1f MB): the endpoint added %.1f MB\n",
        ours->rss_before_kib / 1024.0, ours_rss / 1024.0, ours_peak / 1024.0,
        (static_cast<double>(ours_peak) - static_cast<double>(ours->rss_before_kib)) / 1024.0);
    std::printf("sdk resident: %.1f MB idle, %.1f MB after the runs (peak %.1f MB)\n", sdk_idle / 1024.0,
        resident_kib(sdk->child.pid()) / 1024.0, resident_kib(sdk->child.pid(), "VmHWM:") / 1024.0);

    ours->child.kill();
    sdk->child.kill();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
