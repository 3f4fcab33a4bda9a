#include "mcp/mcp_endpoint.h"

#include "mcp/agents_state.h"
#include "mcp/client_names.h"
#include "mcp/connection_slots.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_methods.h"
#include "mcp/pet_tools.h"
#include "support/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <sys/resource.h>
#include <utility>

namespace qm::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json::Sorted;

namespace {

// A connection that sends no complete request in time is closed: an agent client writes its
// request as soon as it has connected. Between requests it may keep an idle connection longer
// (hyper's pool, for one, keeps them 90 s), so that the client, not the server, ends it.
constexpr auto first_request_timeout = std::chrono::seconds(10);
constexpr auto keep_alive_timeout = std::chrono::seconds(120);
constexpr auto body_timeout = std::chrono::seconds(30);
constexpr auto write_timeout = std::chrono::seconds(30);
// Deeper bodies are refused before they are parsed: every later step that walks the value
// (copying the id, writing the reply) would recurse that deep.
constexpr std::size_t max_json_depth = 128;
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
// The headers the endpoint reads, each of which a request may carry once.
constexpr std::string_view single_headers[] = {
    "Host",
    "Origin",
    "Content-Type",
    "Authorization",
    "Mcp-Session-Id",
    "MCP-Protocol-Version",
};

HttpReply text_reply(unsigned status, std::string text)
{
    return { status, std::string(text_plain), std::move(text), {} };
}

HttpReply empty_reply(unsigned status) { return { status, {}, {}, {} }; }

HttpReply json_reply(unsigned status, const Sorted& value)
{
    return { status, "application/json", json::write_compact(value), {} };
}

// For a body the server cannot take as a whole: a JSON-RPC error without an id.
HttpReply rpc_error_reply(int code, std::string message)
{
    return json_reply(400, rpc_envelope(nullptr, RpcError { code, std::move(message) }));
}

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Tab or printable ASCII only; anything else makes the header count as absent.
std::optional<std::string> clean_header(const http::fields& fields, std::string_view name)
{
    auto found = fields.find(name);
    if (found == fields.end())
        return std::nullopt;
    auto value = found->value();
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    return std::string(value);
}

// DNS rebinding: a foreign web page that got a name resolved to 127.0.0.1 still sends its own
// Host and Origin. Agent clients send the loopback Host and no Origin.
bool allowed_host(std::string_view host, std::uint16_t port)
{
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    auto name = lower(host.substr(0, colon));
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool allowed_origin(std::string_view origin, std::uint16_t port)
{
    auto value = lower(origin);
    auto port_text = std::to_string(port);
    return value == "http://127.0.0.1:" + port_text || value == "http://localhost:" + port_text;
}

// application/json, or any application type ending in +json, parameters allowed.
bool is_json_content_type(std::string_view content_type)
{
    auto essence = lower(trim_spaces(content_type.substr(0, content_type.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos || essence.substr(0, slash) != "application")
        return false;
    auto subtype = std::string_view(essence).substr(slash + 1);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

bool nested_too_deep(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_depth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Result<Sorted> parse_body(std::string_view text)
{
    constexpr std::string_view prefix = "Failed to parse the request body as JSON: ";
    if (nested_too_deep(text))
        return Error(std::string(prefix) + "recursion limit exceeded");
    try {
        return Sorted::parse(text);
    } catch (const Sorted::exception& error) {
        // Not only syntax: a number past the range of a double is an out_of_range.
        std::string_view detail = error.what();
        // Without nlohmann's "[json.exception.parse_error.101] " tag.
        if (auto end = detail.find("] ");
            detail.starts_with("[json.exception") && end != std::string_view::npos)
            detail.remove_prefix(end + 2);
        return Error(std::string(prefix) + std::string(detail));
    }
}

bool token_matches(std::string_view authorization, std::string_view token)
{
    // Hashes of equal length are compared in constant time, so neither the token nor its length
    // leaks through the time a refusal takes.
    std::string expected = "Bearer " + std::string(token);
    unsigned char given_hash[crypto_generichash_BYTES];
    unsigned char expected_hash[crypto_generichash_BYTES];
    crypto_generichash(given_hash, sizeof given_hash,
        reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), nullptr,
        0);
    crypto_generichash(expected_hash, sizeof expected_hash,
        reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), nullptr, 0);
    return sodium_memcmp(given_hash, expected_hash, sizeof given_hash) == 0;
}

std::string template_with(std::string_view text_template, std::string_view value)
{
    std::string text(text_template);
    text.replace(text.find("{}"), 2, value);
    return text;
}

struct Route {
    std::string_view path;
    asio::awaitable<HttpReply> (*handler)(McpServerState&, const McpRequest&);
};

constexpr Route routes[] = {
    { "/mcp", handle_mcp_request },
};

const Route* find_route(std::string_view path)
{
    for (const auto& route : routes) {
        if (route.path == path)
            return &route;
    }
    return nullptr;
}

// The one exception boundary of the server: a handler that throws costs that request a 500.
asio::awaitable<HttpReply> run_route(
    const Route& route, McpServerState& state, const McpRequest& request)
{
    try {
        co_return co_await route.handler(state, request);
    } catch (const std::exception& error) {
        co_return text_reply(500, error.what());
    }
}

struct Exchange {
    HttpReply reply;
    // The rest of the request was not read: the connection cannot carry another one.
    bool close { false };
};

using Parser = http::request_parser<http::string_body>;

// Reads the header (or the whole message) from what has arrived without waiting, and waits, within
// the timeout, only when that is not enough. Most requests arrive whole, and each wait completes
// through the io_context, which costs a hand-over between its threads.
asio::awaitable<beast::error_code> read_request(beast::tcp_stream& stream,
    beast::flat_buffer& buffer, Parser& parser, bool header_only, std::chrono::seconds timeout)
{
    beast::error_code error;
    if (header_only)
        http::read_header(stream.socket(), buffer, parser, error);
    else
        http::read(stream.socket(), buffer, parser, error);
    if (error != asio::error::would_block)
        co_return error;
    stream.expires_after(timeout);
    if (header_only) {
        auto [waited, read] = co_await http::async_read_header(
            stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        co_return waited;
    }
    auto [waited, read]
        = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    co_return waited;
}

// Sends what the socket takes at once and waits, within the write timeout, only for the rest.
template<typename Message>
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream, Message& message)
{
    http::serializer<Message::header_type::is_request::value, typename Message::body_type>
        serializer(message);
    beast::error_code error;
    http::write(stream.socket(), serializer, error);
    if (error != asio::error::would_block)
        co_return error;
    stream.expires_after(write_timeout);
    auto [waited, written]
        = co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return waited;
}

// The body rules and the route, for a request whose header has been read.
asio::awaitable<Exchange> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
    Parser& parser, McpServer& server, ConnectionSlots::Slot& slot)
{
    const auto& header = parser.get();
    bool unread_body = !parser.is_done();

    // Each check below reads the first of its header: a second one (a loopback Host, then a
    // foreign one) would be obeyed by whatever reads the last.
    for (std::string_view name : single_headers) {
        if (header.count(name) > 1)
            co_return Exchange { text_reply(400,
                                     "bad request: more than one " + std::string(name) + " header"),
                unread_body };
    }
    auto host = header.find(http::field::host);
    if (host == header.end() || !allowed_host(host->value(), server.port()))
        co_return Exchange { text_reply(403, "forbidden host"), unread_body };
    if (auto origin = header.find(http::field::origin);
        origin != header.end() && !allowed_origin(origin->value(), server.port()))
        co_return Exchange { text_reply(403, "forbidden origin"), unread_body };

    std::string_view target = header.target();
    auto question = target.find('?');
    const Route* route = find_route(target.substr(0, question));
    if (!route)
        co_return Exchange { empty_reply(404), unread_body };

    auto content_type = header.find(http::field::content_type);
    bool has_content_type = content_type != header.end();
    if (has_content_type && !is_json_content_type(content_type->value()))
        co_return Exchange {
            text_reply(415, "Expected request with `Content-Type: application/json`"), unread_body
        };

    if (unread_body) {
        constexpr std::string_view failed = "Failed to buffer the request body: ";
        if (auto length = parser.content_length(); length && *length > max_body_bytes)
            co_return Exchange { text_reply(413, std::string(failed) + "length limit exceeded"),
                true };
        parser.body_limit(max_body_bytes);
        // A client that waits for leave to send its body (curl does past 1 MiB) is given it now
        // that the header passed, instead of waiting out its own timer.
        if (auto expect = header.find(http::field::expect); expect != header.end()
            && header.version() >= 11 && lower(trim_spaces(expect->value())) == "100-continue") {
            http::response<http::empty_body> go_on { http::status::continue_, 11 };
            if (co_await write_message(stream, go_on))
                co_return Exchange { text_reply(400, "bad request"), true };
        }
        auto error = co_await read_request(stream, buffer, parser, false, body_timeout);
        if (error == http::error::body_limit)
            co_return Exchange { text_reply(413, std::string(failed) + "length limit exceeded"),
                true };
        if (error)
            co_return Exchange { text_reply(400, std::string(failed) + error.message()), true };
    }

    slot.handling();
    McpRequest request;
    request.method = std::string(header.method_string());
    request.authorization = clean_header(header, "authorization");
    request.session_id = clean_header(header, "mcp-session-id");
    request.protocol_version = clean_header(header, "mcp-protocol-version");
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    if (has_content_type) {
        auto body = parse_body(parser.get().body());
        if (body.is_error())
            co_return Exchange { rpc_error_reply(parse_error, body.error().message()), false };
        request.body = body.release_value();
    }
    auto reply = co_await run_route(*route, server.state(), request);
    co_return Exchange { std::move(reply), false };
}

// Closing with unread bytes in the receive buffer makes the kernel send a reset, which can
// destroy the reply before the peer reads it. So the rest of what the peer sends is read and
// dropped for a short while first.
asio::awaitable<void> drain(beast::tcp_stream& stream)
{
    constexpr std::size_t drain_limit = 8 * 1024 * 1024;
    std::vector<char> scratch(64 * 1024);
    stream.expires_after(std::chrono::seconds(2));
    for (std::size_t drained = 0; drained < drain_limit;) {
        auto [error, read] = co_await stream.async_read_some(
            asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        drained += read;
    }
}

// Forgets the socket before it goes.
struct AttachedSocket {
    AttachedSocket(ConnectionSlots::Slot& slot, tcp::socket& socket)
        : slot(slot)
    {
        slot.attach(&socket);
    }
    ~AttachedSocket() { slot.attach(nullptr); }
    AttachedSocket(const AttachedSocket&) = delete;
    AttachedSocket& operator=(const AttachedSocket&) = delete;
    ConnectionSlots::Slot& slot;
};

// Runs on the connection's strand, which the socket's executor is.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<McpServer> server,
    std::shared_ptr<ConnectionSlots::Slot> slot)
{
    beast::tcp_stream stream(std::move(socket));
    AttachedSocket attached(*slot, stream.socket());
    // For the reads and writes tried without waiting; the asynchronous ones are unaffected.
    beast::error_code ignored;
    stream.socket().non_blocking(true, ignored);
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!slot->reading())
            co_return;
        Parser parser;
        // The size limit is applied after the header checks, so that their replies come first.
        parser.body_limit(boost::none);
        auto error = co_await read_request(
            stream, buffer, parser, true, first ? first_request_timeout : keep_alive_timeout);
        Exchange outcome;
        if (error) {
            // A closed or timed-out connection gets no reply; a malformed request one last 400.
            if (error.category()
                    != beast::http::make_error_code(http::error::end_of_stream).category()
                || error == http::error::end_of_stream || error == http::error::partial_message)
                co_return;
            outcome = { text_reply(400, "bad request"), true };
        } else {
            outcome = co_await exchange(stream, buffer, parser, *server, *slot);
        }

        const bool head = !error && parser.get().method() == http::verb::head;
        const bool keep_alive
            = !outcome.close && !error && parser.get().keep_alive() && !slot->pushed_out();
        http::response<http::string_body> response {
            static_cast<http::status>(outcome.reply.status), 11
        };
        if (!outcome.reply.content_type.empty())
            response.set(http::field::content_type, outcome.reply.content_type);
        for (const auto& [name, value] : outcome.reply.headers)
            response.set(name, value);
        response.keep_alive(keep_alive);
        response.content_length(outcome.reply.body.size());
        if (!head)
            response.body() = std::move(outcome.reply.body);

        auto write_error = co_await write_message(stream, response);
        if (write_error || !keep_alive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // Draining, it may be pushed out like a connection that reads.
            if (!write_error && slot->reading())
                co_await drain(stream);
            co_return;
        }
    }
}

}

std::optional<std::string> query_client(std::string_view query)
{
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (piece.starts_with("client=")) {
            auto id = piece.substr(7);
            if (id.empty())
                return std::nullopt;
            return clean_client_name(client_name_for_id(id));
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

namespace {

std::uint64_t steady_seconds()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A response or error the client sends back (no method, a result or an error): the transport
// takes it with 202 and no body. This server asks the client nothing, so it is dropped.
bool is_rpc_response(const Sorted& message)
{
    return message.is_object() && !message.contains("method")
        && (message.contains("result") || message.contains("error"));
}

std::string client_from_initialize(const Sorted& body, const std::optional<std::string>& from_query)
{
    if (from_query)
        return *from_query;
    if (auto params = body.find("params"); params != body.end() && params->is_object()) {
        auto info = params->find("clientInfo");
        if (info != params->end() && info->is_object()) {
            auto name = info->find("name");
            if (name != info->end() && name->is_string())
                return clean_client_name(name->get_ref<const std::string&>());
        }
    }
    return std::string(unknown_client_name);
}

std::string waiting_text(std::string_view client)
{
    return template_with(
        "宠物正在等主人批准「{}」的接入——请用户在宠物窗口点「允许」后重试。", client);
}

std::string too_many_waiting_text(std::string_view client)
{
    return template_with(
        template_with("等主人批准的新客户端太多了（{} "
                      "个），宠物暂时记不下「{}」，也就没法请主人批准——请过几分钟再试。",
            std::to_string(max_pending_records)),
        client);
}

// One request with an id: the approval gate for tools/call, then the method.
asio::awaitable<RpcOutcome> answer_request(
    McpServerState& state, AgentsState& agents, const Sorted& message, const std::string& client)
{
    if (rpc_method(message) != "tools/call")
        co_return co_await dispatch_rpc(message, client, state);
    auto [registered, status] = agents.table.with_locked([&](AgentsTable& table) {
        auto registered = register_agent_request(table, client);
        // The first announcement goes out with the lock held, so that no decision overtakes it.
        if (registered == AgentRequest::Announce)
            emit_agent_request(state.app, client);
        return std::pair { registered, agent_status(table, client) };
    });
    if (status.denied)
        co_return text_result(
            template_with("主人拒绝了「{}」的接入，无法操作宠物。", client), true);
    if (status.approved)
        co_return co_await dispatch_rpc(message, client, state);
    if (registered == AgentRequest::Refused)
        co_return text_result(too_many_waiting_text(client), true);
    emit_agent_request(state.app, client);
    co_return text_result(waiting_text(client), true);
}

// What the client must be told is wrong with a message; nothing for a request, a notification or
// a response of its own.
std::optional<std::string> refused_message(const Sorted& message)
{
    if (is_rpc_response(message))
        return std::nullopt;
    return invalid_request_reason(message);
}

// A batch, where the protocol version has them: each request answered in order, notifications
// and responses taken silently; 202 when nothing needs an answer.
asio::awaitable<HttpReply> answer_batch(
    McpServerState& state, AgentsState& agents, const Sorted& batch, const std::string& client)
{
    if (batch.empty())
        co_return rpc_error_reply(invalid_request, "empty batch");
    Sorted replies = Sorted::array();
    for (const auto& message : batch) {
        if (auto reason = refused_message(message)) {
            replies.push_back(
                rpc_envelope(reply_id(message), RpcError { invalid_request, std::move(*reason) }));
            continue;
        }
        if (is_rpc_response(message) || !message.contains("id"))
            continue;
        if (rpc_method(message) == "initialize") {
            replies.push_back(rpc_envelope(message.at("id"),
                RpcError { invalid_request, "initialize cannot be part of a batch" }));
            continue;
        }
        auto outcome = co_await answer_request(state, agents, message, client);
        replies.push_back(rpc_envelope(message.at("id"), std::move(outcome)));
    }
    if (replies.empty())
        co_return empty_reply(202);
    co_return json_reply(200, replies);
}

}

asio::awaitable<HttpReply> handle_mcp_request(McpServerState& state, const McpRequest& request)
{
    if (!state.token.empty()
        && (!request.authorization || !token_matches(*request.authorization, state.token)))
        co_return text_reply(401, "invalid token");
    if (request.method == "DELETE") {
        if (request.session_id) {
            if (auto agents = state.app.states->try_get<AgentsState>())
                agents->table.with_locked(
                    [&](AgentsTable& table) { end_session(table, *request.session_id); });
        }
        co_return empty_reply(200);
    }
    if (request.method != "POST")
        co_return text_reply(405, "POST only");
    if (request.protocol_version && !is_supported_protocol_version(*request.protocol_version))
        co_return text_reply(400, "unsupported MCP-Protocol-Version: " + *request.protocol_version);
    if (!request.body)
        co_return text_reply(400, "expected JSON body");
    const Sorted& body = *request.body;
    if (!body.is_array()) {
        if (auto reason = refused_message(body))
            co_return json_reply(400,
                rpc_envelope(reply_id(body), RpcError { invalid_request, std::move(*reason) }));
    }

    auto agents = state.app.states->try_get<AgentsState>();
    if (!agents)
        co_return text_reply(503, "starting");
    // Start-up approves the installed clients off the main thread; until then no name is judged.
    co_await agents->startup.wait();

    auto method = rpc_method(body);
    auto from_query = query_client(request.query);
    std::string client;
    std::string protocol_version(default_protocol_version);
    std::optional<std::string> new_session;
    if (method == "initialize") {
        client = client_from_initialize(body, from_query);
        protocol_version = negotiate_protocol_version(body);
        new_session = new_session_id();
        auto registered = agents->table.with_locked(
            [&](AgentsTable& table) -> std::optional<AgentRequest> {
                if (!store_session(table, *new_session, client, protocol_version, steady_seconds()))
                    return std::nullopt;
                return register_agent_request(table, client);
            });
        if (!registered)
            co_return text_reply(503, "too many sessions");
        if (*registered == AgentRequest::Announce)
            emit_agent_request(state.app, client);
    } else if (request.session_id) {
        auto session
            = agents->table.with_locked([&](AgentsTable& table) -> std::optional<McpSession> {
                  const auto* session = use_session(table, *request.session_id, steady_seconds());
                  return session ? std::optional<McpSession>(*session) : std::nullopt;
              });
        if (!session)
            co_return text_reply(404, "session expired");
        client = session->client;
        protocol_version = session->protocol_version;
    } else {
        client = from_query ? *from_query : std::string(local_client_name);
    }
    if (request.protocol_version)
        protocol_version = *request.protocol_version;

    if (body.is_array()) {
        if (!protocol_allows_batches(protocol_version))
            co_return rpc_error_reply(
                invalid_request, "batches are not part of MCP " + protocol_version);
        co_return co_await answer_batch(state, *agents, body, client);
    }
    if (is_rpc_response(body) || !body.contains("id"))
        co_return empty_reply(202);

    auto outcome = co_await answer_request(state, *agents, body, client);
    HttpReply reply = json_reply(200, rpc_envelope(body.at("id"), std::move(outcome)));
    if (new_session)
        reply.headers.emplace_back("Mcp-Session-Id", *new_session);
    co_return reply;
}

struct McpServer::Listener {
    Listener(asio::any_io_executor executor, std::size_t max_connections)
        : acceptor(executor)
        , connections(ConnectionSlots::create(max_connections))
    {
    }
    tcp::acceptor acceptor;
    std::shared_ptr<ConnectionSlots> connections;
};

std::size_t default_connection_cap()
{
    constexpr std::size_t most = 256;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, most);
}

McpServer::McpServer(
    std::unique_ptr<Listener> listener, std::shared_ptr<McpServerState> state, std::uint16_t port)
    : m_listener(std::move(listener))
    , m_state(std::move(state))
    , m_port(port)
{
}

McpServer::~McpServer() = default;

ConnectionSlots::Counts McpServer::connection_counts() const
{
    return m_listener->connections->counts();
}

Result<std::shared_ptr<McpServer>> McpServer::bind(asio::any_io_executor executor,
    std::shared_ptr<McpServerState> state, std::uint16_t port, std::size_t max_connections)
{
    if (sodium_init() < 0)
        return Error("libsodium could not be initialised");
    auto listener = std::make_unique<Listener>(executor, max_connections);
    auto& acceptor = listener->acceptor;
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // Address reuse lets a restart bind while old connections linger in TIME_WAIT; a second
    // instance still fails to bind, as SO_REUSEPORT is never set.
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(128, error);
    std::uint16_t bound = 0;
    if (!error)
        bound = acceptor.local_endpoint(error).port();
    if (error)
        return Error(error.message());
    return std::shared_ptr<McpServer>(new McpServer(std::move(listener), std::move(state), bound));
}

// Not a coroutine itself: the caller holds the server now, while the task may start only once
// the caller has let it go.
asio::awaitable<void> McpServer::serve() { return accept_loop(shared_from_this()); }

asio::awaitable<void> McpServer::accept_loop(std::shared_ptr<McpServer> self)
{
    auto& acceptor = self->m_listener->acceptor;
    for (;;) {
        // Each connection on a strand of its own: a push-out closes its socket from elsewhere.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [error, accepted]
            = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (error) {
            // Out of descriptors, say: wait a little instead of spinning, and carry on.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        tcp::socket socket(std::move(accepted));
        beast::error_code ignored;
        auto slot = self->m_listener->connections->admit(strand);
        if (!slot) {
            // Every connection is busy with a request: this one is closed, the program goes on.
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(strand, serve_connection(std::move(socket), self, std::move(slot)),
            [](std::exception_ptr failure) {
                if (failure)
                    Runtime::log_task_failure(failure);
            });
    }
}

void McpServer::close()
{
    auto self = shared_from_this();
    asio::post(m_listener->acceptor.get_executor(), [self] {
        beast::error_code ignored;
        self->m_listener->acceptor.close(ignored);
    });
}

asio::awaitable<void> run_mcp_server(
    std::shared_ptr<McpServerState> state, std::uint16_t port, EndpointStarted started)
{
    auto executor = co_await asio::this_coro::executor;
    auto server = McpServer::bind(executor, std::move(state), port);
    if (server.is_error()) {
        std::fprintf(stderr, "[mcp] 端口绑定失败 127.0.0.1:%u: %s\n", static_cast<unsigned>(port),
            server.error().message().c_str());
        if (started)
            started("not listening: 127.0.0.1:" + std::to_string(port) + ": "
                + server.error().message());
        co_return;
    }
    // A port the system chose is found nowhere else.
    if (port == 0)
        std::fprintf(stderr, "[mcp] listening on 127.0.0.1:%u\n",
            static_cast<unsigned>(server.value()->port()));
    if (auto info = server.value()->state().app.states->try_get<McpEndpointInfo>())
        info->bound_port = server.value()->port();
    if (started)
        started("http://127.0.0.1:" + std::to_string(server.value()->port()) + "/mcp");
    co_await server.value()->serve();
}

void start_mcp_server(const AppHandle& app, const std::filesystem::path& data_folder,
    std::string version, std::function<std::uint64_t()> token_warn, EndpointStarted started,
    std::function<bool(std::string_view client)> counted_from_logs)
{
    auto config = load_mcp_config(data_folder);
    app.states->manage(std::make_shared<McpEndpointInfo>(config));
    if (!config.enabled || !app.runtime) {
        if (started)
            started("off in mcp.json");
        return;
    }
    auto state = std::make_shared<McpServerState>(app, config.token, std::move(version));
    state->token_warn = std::move(token_warn);
    state->counted_from_logs = std::move(counted_from_logs);
    app.runtime->spawn(run_mcp_server(std::move(state), config.port, std::move(started)));
}

}
