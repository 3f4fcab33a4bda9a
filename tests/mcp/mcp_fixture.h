#pragma once

// A headless program for the agent-integration tests: a temporary HOME, the pet and agents
// states, a runtime, and an MCP server on a free loopback port reached with raw HTTP.

// g++ 12 at -O2 with the sanitizers warns falsely inside Beast's response parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/temp_home.h"
#include "common/unguarded.h"
#include "mcp/agents_state.h"
#include "mcp/mcp_endpoint.h"
#include "mcp/mcp_server_state.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_shell.h"
#include "support/json.h"
#include "support/managed_states.h"
#include "support/runtime.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct RawReply {
    unsigned status { 0 };
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

// One TCP connection to the server; sends bytes as they are and reads one reply at a time.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port)
        : m_socket(m_io)
    {
        m_socket.connect({ boost::asio::ip::address_v4::loopback(), port });
    }

    // Sends bytes without waiting for a reply.
    void write(const std::string& bytes)
    {
        boost::beast::error_code ignored;
        boost::asio::write(m_socket, boost::asio::buffer(bytes), ignored);
    }

    RawReply exchange(const std::string& raw_request)
    {
        // A server that refuses on the header alone may stop reading the body: its reply still
        // comes.
        boost::beast::error_code ignored;
        boost::asio::write(m_socket, boost::asio::buffer(raw_request), ignored);
        return read_reply();
    }

    RawReply read_reply()
    {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        boost::beast::error_code error;
        http::read(m_socket, m_buffer, parser, error);
        RawReply reply;
        if (error) {
            reply.body = "read failed: " + error.message();
            return reply;
        }
        const auto& response = parser.get();
        reply.status = response.result_int();
        for (const auto& field : response) {
            std::string name(field.name_string());
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers.emplace(name, std::string(field.value()));
        }
        reply.body = response.body();
        return reply;
    }

    // True when the server closed its side.
    bool closed_by_server()
    {
        char byte;
        boost::beast::error_code error;
        m_socket.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

// "POST /mcp{query}" with the usual headers of an agent client and a JSON body.
inline std::string post(std::uint16_t port, const std::string& body, const std::string& query = "",
    const std::string& extra_headers = "")
{
    return "POST /mcp" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\n" + extra_headers
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class McpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pet = petcore::load_pet_state(home.data_folder());
        states.manage(std::make_shared<petcore::AppState>(std::move(pet)));
        mcp::register_agents_state(
            app, home.data_folder(), home.path(), [this] { ++menu_refreshes; });
        agents = states.try_get<mcp::AgentsState>();
        agents->startup.wait_blocking();
    }

    void TearDown() override
    {
        if (server)
            server->close();
        runtime.stop();
    }

    // Starts the endpoint on a free port.
    mcp::McpServer& start_server(
        std::string token = "", std::size_t max_connections = mcp::default_connection_cap())
    {
        server_state = std::make_shared<mcp::McpServerState>(app, std::move(token), "0.6.3");
        server_state->token_warn = [this] { return token_warn.load(); };
        auto bound = mcp::McpServer::bind(runtime.executor(), server_state, 0, max_connections);
        EXPECT_FALSE(bound.is_error()) << (bound.is_error() ? bound.error().message() : "");
        server = bound.release_value();
        runtime.spawn(server->serve());
        return *server;
    }

    std::uint16_t port() const { return server->port(); }

    RawReply send(const std::string& raw_request)
    {
        RawConnection connection(port());
        return connection.exchange(raw_request);
    }

    RawReply rpc(const std::string& body, const std::string& query = "",
        const std::string& extra_headers = "")
    {
        return send(post(port(), body, query, extra_headers));
    }

    void approve(const std::string& name)
    {
        auto table = qm::testing::locked(agents->table);
        mcp::upsert_agent_record(*table, name, true);
    }

    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (const auto& event : shell.events())
            names.push_back(event.name);
        return names;
    }

    TempHome home;
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    Runtime runtime { 2, 2 };
    AppHandle app { &shell, &states, &runtime };
    std::shared_ptr<mcp::AgentsState> agents;
    std::shared_ptr<mcp::McpServerState> server_state;
    std::shared_ptr<mcp::McpServer> server;
    std::atomic<int> menu_refreshes { 0 };
    std::atomic<std::uint64_t> token_warn { 0 };
};

}
