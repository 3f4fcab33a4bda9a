/*
 * Drives the MCP server's HTTP endpoint end to end through the McpTest fixture, writing raw HTTP
 * bytes over a socket and checking the status, Content-Type and body of each reply. Table tests
 * build requests with request(), put the bound port in with fill() and judge every Row with
 * check(), in listed order. Rows in a table can depend on earlier ones, such as a session that a
 * DELETE row ends. Other tests cover keep-alive and pipelining, the connection cap, the agent
 * approval table and its start-up gate, binding and the port it reports, and which thread writes
 * the pet state.
 */
#include "mcp_fixture.h"

#include "common/unguarded.h"
#include "mcp/client_names.h"
#include "mcp/connectors_command.h"
#include "support/files.h"

#include <gmock/gmock.h>

#include <future>

using qm::testing::McpTest;
using qm::testing::RawConnection;
using qm::testing::RawReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Content-Type the server puts on its plain-text refusals. check compares the header exactly, so
// the charset part must match too.
constexpr std::string_view text_plain = "text/plain; charset=utf-8";

// One table case: the raw request, plus the status, Content-Type and body its reply must have.
struct Row {
    // Label given to SCOPED_TRACE, so a failing expectation names its row among the many run in
    // one test.
    const char* name;
    // "{port}" stands for the server's port, "{big}" for 2 MiB + 1 of JSON.
    std::string request;
    // HTTP status compared with reply.status, such as 405 for a refused method.
    unsigned status;
    // "" = no Content-Type expected.
    std::string_view content_type;
    // Expected body, compared whole unless prefix is set.
    std::string body;
    // Compare only the start of the body.
    bool prefix { false };
};

// Replaces each "{port}" with the decimal port. For example, "x:{port}/mcp" with port 5000 becomes
// "x:5000/mcp". Text without the placeholder comes back unchanged.
std::string fill(std::string text, std::uint16_t port)
{
    // Searches again from the start after each replacement. This ends because a port number never
    // contains "{port}". The 6 passed to replace is the placeholder's length.
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    return text;
}

// Builds a raw HTTP/1.1 request. Each header in headers must already end in CRLF. Any "{port}" is
// left for fill() to replace later.
std::string request(
    std::string method, std::string target, std::string headers, std::string body = "")
{
    std::string text = method + " " + target + " HTTP/1.1\r\n" + headers;
    // An empty POST still gets "Content-Length: 0", which the empty-JSON-body row relies on. GET
    // and DELETE without a body send no length at all.
    if (!body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The extra CRLF ends the header block, and the body follows it verbatim.
    return text + "\r\n" + body;
}

// The one Host the rows treat as the server's own: loopback on the bound port. Rows show that
// other ports, no port or other names are refused with 403.
const std::string host = "Host: 127.0.0.1:{port}\r\n";
const std::string json_type = "Content-Type: application/json\r\n";
// A minimal request with id 1. The server answers it with pong.
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Byte-exact expected reply. The server writes "id" before "jsonrpc", so this text keeps that
// order.
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Start of every parse-error reply. The parser's own wording after the colon varies, so rows using
// it set prefix.
const std::string parse_error_start
    = R"({"error":{"code":-32700,"message":"Failed to parse the request body as JSON: )";
// An id whose exponent overflows a double. The reply quotes that literal, so it can be compared
// whole.
const std::string overflow = R"({"jsonrpc":"2.0","id":1e999999,"method":"ping"})";
const std::string overflow_error
    = R"({"error":{"code":-32700,"message":"Failed to parse the request body as JSON: )"
      R"(number overflow parsing '1e999999'"},"id":null,"jsonrpc":"2.0"})";

// Checks one reply against its row. An empty content_type means the header must be absent, not
// merely empty.
void check(const Row& row, const RawReply& reply)
{
    // All rows share one test body, so the trace is the only way a failure shows which row it came
    // from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reply.status, row.status);
    // reply.header returns an optional, so absence is checked as std::nullopt.
    if (row.content_type.empty())
        EXPECT_EQ(reply.header("content-type"), std::nullopt);
    else
        EXPECT_EQ(reply.header("content-type"), std::string(row.content_type));
    // Prefix rows cover bodies whose tail depends on the parser or buffer message.
    if (row.prefix)
        EXPECT_THAT(reply.body, StartsWith(row.body));
    else
        EXPECT_EQ(reply.body, row.body);
}

}

// Runs without a token, so rows reach the method, media-type, JSON-RPC and Host/Origin rules
// without the authorization rule.
TEST_F(McpTest, every_status_and_text_of_the_endpoint_without_a_token)
{
    start_server();
    // 200 opening brackets pass the parser's nesting limit. The expected message is the recursion
    // limit, not an early end of input, so depth is judged before the missing end.
    std::string deep(200, '[');
    // A quote, 2,097,151 letters and a quote make 2,097,153 bytes, one more than 2 MiB
    // (2,097,152).
    std::string big = "\"" + std::string(2 * 1024 * 1024 - 1, 'a') + "\"";
    const std::string fits_start
        = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
    // The padding is 2 MiB less the start and the three-byte tail "\"}}", so the notification is
    // exactly 2,097,152 bytes. Its 202 shows the size limit is inclusive.
    std::string fits
        = fits_start + std::string(2 * 1024 * 1024 - fits_start.size() - 3, 'a') + "\"}}";
    // Rows cover method, Content-Type, JSON parsing, JSON-RPC shape, session ids, Host and Origin
    // checks, and duplicated headers. The Host rows show that check comes before the path, the
    // body rules and the method.
    const std::vector<Row> rows = {
        { "GET is refused", request("GET", "/mcp", host), 405, text_plain, "POST only" },
        { "PUT is refused", request("PUT", "/mcp", host + json_type, ping), 405, text_plain,
            "POST only" },
        { "DELETE of an unknown session",
            request("DELETE", "/mcp", host + "Mcp-Session-Id: pet-1-99\r\n"), 200, "", "" },
        { "no Content-Type", request("POST", "/mcp", host, ping), 400, text_plain,
            "expected JSON body" },
        { "a text body", request("POST", "/mcp", host + "Content-Type: text/plain\r\n", ping), 415,
            text_plain, "Expected request with `Content-Type: application/json`" },
        { "a Content-Type without subtype",
            request("POST", "/mcp", host + "Content-Type: application\r\n", ping), 415, text_plain,
            "Expected request with `Content-Type: application/json`" },
        { "json with parameters",
            request(
                "POST", "/mcp", host + "Content-Type: Application/JSON; charset=utf-8\r\n", ping),
            200, "application/json", pong },
        { "a +json type",
            request("POST", "/mcp", host + "Content-Type: application/vnd.api+json\r\n", ping), 200,
            "application/json", pong },
        // Every body the parser refuses is a JSON-RPC parse error.
        { "invalid JSON", request("POST", "/mcp", host + json_type, "{\"id\":"), 400,
            "application/json", parse_error_start, true },
        { "an empty JSON body", request("POST", "/mcp", host + json_type, ""), 400,
            "application/json", parse_error_start, true },
        { "nesting past the limit", request("POST", "/mcp", host + json_type, deep), 400,
            "application/json",
            R"({"error":{"code":-32700,"message":"Failed to parse the request body as JSON: recursion limit exceeded"},)"
            R"("id":null,"jsonrpc":"2.0"})" },
        { "a number past the range of a double",
            request("POST", "/mcp", host + json_type, overflow), 400, "application/json",
            overflow_error },
        { "a string that is not UTF-8", request("POST", "/mcp", host + json_type, "\"\xff\""), 400,
            "application/json", parse_error_start, true },
        { "a body over 2 MiB", request("POST", "/mcp", host + json_type, big), 413, text_plain,
            "Failed to buffer the request body", true },
        { "a body of exactly 2 MiB", request("POST", "/mcp", host + json_type, fits), 202, "", "" },
        { "a notification",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
            202, "", "" },
        // Outside a session and without a version header 2025-03-26 is assumed, which has batches.
        { "a batch", request("POST", "/mcp", host + json_type, "[" + ping + "]"), 200,
            "application/json", "[" + pong + "]" },
        { "an unknown session",
            request("POST", "/mcp", host + json_type + "Mcp-Session-Id: pet-0-12345\r\n", ping),
            404, text_plain, "session expired" },
        { "a session id with a byte past ASCII counts as none",
            request("POST", "/mcp", host + json_type + "Mcp-Session-Id: pet-\xc3\xa9\r\n", ping),
            200, "application/json", pong },
        { "a null id is copied",
            request(
                "POST", "/mcp", host + json_type, R"({"jsonrpc":"2.0","id":null,"method":"ping"})"),
            200, "application/json", R"({"id":null,"jsonrpc":"2.0","result":{}})" },
        { "a string id is copied",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","id":"a\u00e9","method":"ping"})"),
            200, "application/json", R"({"id":"aé","jsonrpc":"2.0","result":{}})" },
        { "an unknown method",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})"),
            200, "application/json",
            R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":"x","jsonrpc":"2.0"})" },
        // What is no JSON-RPC 2.0 request is answered as an invalid one, with its id where it has a
        // valid one.
        { "an object id",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","id":{"b":[1.5]},"method":"ping"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: the id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})" },
        { "an array id",
            request(
                "POST", "/mcp", host + json_type, R"({"jsonrpc":"2.0","id":[1],"method":"ping"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: the id must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})" },
        { "no jsonrpc member",
            request("POST", "/mcp", host + json_type, R"({"id":1,"method":"ping"})"), 400,
            "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" },
        { "another jsonrpc version",
            request(
                "POST", "/mcp", host + json_type, R"({"jsonrpc":"1.0","id":1,"method":"ping"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" },
        { "a jsonrpc number",
            request("POST", "/mcp", host + json_type, R"({"jsonrpc":2.0,"id":1,"method":"ping"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" },
        { "a method that is not a string",
            request("POST", "/mcp", host + json_type, R"({"jsonrpc":"2.0","id":2,"method":7})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: the method must be a string"},"id":2,"jsonrpc":"2.0"})" },
        { "params that are a string",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: params must be an object or an array"},"id":2,"jsonrpc":"2.0"})" },
        { "null params ask for nothing",
            request("POST", "/mcp", host + json_type,
                R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})"),
            200, "application/json", pong },
        { "a notification without jsonrpc",
            request("POST", "/mcp", host + json_type, R"({"method":"notifications/initialized"})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":null,"jsonrpc":"2.0"})" },
        { "an initialize without jsonrpc",
            request("POST", "/mcp", host + json_type, R"({"id":1,"method":"initialize"})"), 400,
            "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" },
        { "a body that is no object", request("POST", "/mcp", host + json_type, "5"), 400,
            "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: not an object"},"id":null,"jsonrpc":"2.0"})" },
        { "any authorization is ignored without a token",
            request("POST", "/mcp", host + json_type + "Authorization: Basic Zm9v\r\n", ping), 200,
            "application/json", pong },
        { "another path", request("POST", "/other", host + json_type, ping), 404, "", "" },
        { "a trailing slash", request("GET", "/mcp/", host), 404, "", "" },
        // DNS rebinding: checked before everything else.
        { "a foreign Host",
            request("POST", "/mcp", "Host: evil.example:{port}\r\n" + json_type, ping), 403,
            text_plain, "forbidden host" },
        { "a foreign Host before the body rules",
            request("POST", "/mcp", "Host: evil.example\r\nContent-Type: text/plain\r\n", ping),
            403, text_plain, "forbidden host" },
        { "a foreign Host before a 404", request("GET", "/nothing", "Host: evil.example\r\n"), 403,
            text_plain, "forbidden host" },
        { "the loopback Host on another port",
            request("POST", "/mcp", "Host: 127.0.0.1:1\r\n" + json_type, ping), 403, text_plain,
            "forbidden host" },
        { "the loopback Host without a port",
            request("POST", "/mcp", "Host: 127.0.0.1\r\n" + json_type, ping), 403, text_plain,
            "forbidden host" },
        { "no Host at all",
            "POST /mcp HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(ping.size()) + "\r\n\r\n" + ping,
            403, text_plain, "forbidden host" },
        // One of each header that is checked: the rest of a request may not say otherwise.
        { "a loopback Host and then a foreign one",
            request("POST", "/mcp", host + "Host: evil.example\r\n" + json_type, ping), 400,
            text_plain, "bad request: more than one Host header" },
        { "the same loopback Host twice", request("POST", "/mcp", host + host + json_type, ping),
            400, text_plain, "bad request: more than one Host header" },
        { "two Origins",
            request("POST", "/mcp",
                host + json_type
                    + "Origin: http://127.0.0.1:{port}\r\nOrigin: http://evil.example\r\n",
                ping),
            400, text_plain, "bad request: more than one Origin header" },
        { "two Content-Types",
            request("POST", "/mcp", host + json_type + "Content-Type: text/plain\r\n", ping), 400,
            text_plain, "bad request: more than one Content-Type header" },
        { "two session ids",
            request("POST", "/mcp", host + json_type + "Mcp-Session-Id: a\r\nmcp-session-id: b\r\n",
                ping),
            400, text_plain, "bad request: more than one Mcp-Session-Id header" },
        { "two protocol versions",
            request("POST", "/mcp",
                host + json_type
                    + "MCP-Protocol-Version: 2025-06-18\r\n"
                      "MCP-Protocol-Version: 1.0\r\n",
                ping),
            400, text_plain, "bad request: more than one MCP-Protocol-Version header" },
        { "two lengths",
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: "
            "application/json\r\nContent-Length: "
                + std::to_string(ping.size()) + "\r\nContent-Length: 1\r\n\r\n" + ping,
            400, text_plain, "bad request" },
        { "Host localhost", request("POST", "/mcp", "Host: LocalHost:{port}\r\n" + json_type, ping),
            200, "application/json", pong },
        { "Host [::1]", request("POST", "/mcp", "Host: [::1]:{port}\r\n" + json_type, ping), 200,
            "application/json", pong },
        { "a foreign Origin",
            request("POST", "/mcp", host + json_type + "Origin: http://evil.example\r\n", ping),
            403, text_plain, "forbidden origin" },
        { "the null Origin", request("POST", "/mcp", host + json_type + "Origin: null\r\n", ping),
            403, text_plain, "forbidden origin" },
        { "an https loopback Origin",
            request(
                "POST", "/mcp", host + json_type + "Origin: https://127.0.0.1:{port}\r\n", ping),
            403, text_plain, "forbidden origin" },
        { "the loopback Origin",
            request("POST", "/mcp", host + json_type + "Origin: http://127.0.0.1:{port}\r\n", ping),
            200, "application/json", pong },
        { "the localhost Origin",
            request("POST", "/mcp", host + json_type + "Origin: http://localhost:{port}\r\n", ping),
            200, "application/json", pong },
        { "a malformed request", "NOT HTTP\r\n\r\n", 400, text_plain, "bad request" },
    };
    // Each row gets the fixture's current port and goes through send(). check then judges the raw
    // reply.
    for (const auto& row : rows)
        check(row, send(fill(row.request, port())));

    // A refused foreign page or invalid request left nothing behind: no session, no pending record.
    auto table = qm::testing::locked(agents->table);
    // No row here needs approval or sends initialize, so neither the agents table nor the session
    // table may have gained an entry.
    EXPECT_TRUE(table->agents.empty());
    EXPECT_TRUE(table->mcp_sessions.empty());
}

// With a token, the rows fix the order of checks. Host comes first. A wrong media type and
// unparsable JSON come before the token. A missing Content-Type and the method rule come after it:
// without the token, GET gets 401, and with it, 405.
TEST_F(McpTest, every_status_and_text_of_the_endpoint_with_a_token)
{
    // Starts the server with a token. Accepted requests must carry "Authorization: Bearer " and
    // that token exactly, with "Bearer" in that case.
    start_server("s3cret");
    // Header added to the rows that should get past the token check.
    const std::string bearer = "Authorization: Bearer s3cret\r\n";
    // The longer-token and non-ASCII rows show the comparison is exact, not a prefix match, and
    // that a non-ASCII byte counts as no token.
    const std::vector<Row> rows = {
        { "no authorization", request("POST", "/mcp", host + json_type, ping), 401, text_plain,
            "invalid token" },
        { "the word Bearer in other case",
            request("POST", "/mcp", host + json_type + "Authorization: bearer s3cret\r\n", ping),
            401, text_plain, "invalid token" },
        { "a longer token",
            request("POST", "/mcp", host + json_type + "Authorization: Bearer s3cret2\r\n", ping),
            401, text_plain, "invalid token" },
        { "a token with a byte past ASCII counts as none",
            request(
                "POST", "/mcp", host + json_type + "Authorization: Bearer s3cr\xc3\xa9t\r\n", ping),
            401, text_plain, "invalid token" },
        { "the right token", request("POST", "/mcp", host + json_type + bearer, ping), 200,
            "application/json", pong },
        { "GET without the token", request("GET", "/mcp", host), 401, text_plain, "invalid token" },
        { "GET with the token", request("GET", "/mcp", host + bearer), 405, text_plain,
            "POST only" },
        { "DELETE without the token", request("DELETE", "/mcp", host), 401, text_plain,
            "invalid token" },
        { "the body rules come before the token",
            request("POST", "/mcp", host + "Content-Type: text/plain\r\n", ping), 415, text_plain,
            "Expected request with `Content-Type: application/json`" },
        { "invalid JSON before the token", request("POST", "/mcp", host + json_type, "nope"), 400,
            "application/json", parse_error_start, true },
        { "a number past the range of a double without the token",
            request("POST", "/mcp", host + json_type, overflow), 400, "application/json",
            overflow_error },
        { "a number past the range of a double with the token",
            request("POST", "/mcp", host + json_type + bearer, overflow), 400, "application/json",
            overflow_error },
        { "the token before the body check", request("POST", "/mcp", host, ping), 401, text_plain,
            "invalid token" },
        { "two Authorizations",
            request("POST", "/mcp", host + json_type + bearer + "Authorization: Bearer other\r\n",
                ping),
            400, text_plain, "bad request: more than one Authorization header" },
        { "rebinding before the token",
            request("POST", "/mcp", "Host: evil.example\r\n" + json_type, ping), 403, text_plain,
            "forbidden host" },
    };
    // Same loop as the tokenless test. Rows are independent here, since none opens a session.
    for (const auto& row : rows)
        check(row, send(fill(row.request, port())));
}

// Rows depend on two sessions opened first and on their listed order: the DELETE row ends one
// session, and later rows expect 404 for it.
TEST_F(McpTest, the_protocol_as_clients_of_each_version_speak_it)
{
    start_server();
    // Opens a session with initialize naming a version and checks that the version is echoed. It
    // returns "none" when no session header came back, so the lambda always yields a string.
    auto open_session = [&](const std::string& version) {
        auto reply
            = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")"
                + version + R"("}})");
        EXPECT_THAT(reply.body, HasSubstr(R"("protocolVersion":")" + version + "\""));
        return reply.header("mcp-session-id").value_or("none");
    };
    // A session of a version whose rows refuse batches.
    const std::string newer = open_session("2025-11-25");
    // A session of the version whose rows still answer batches.
    const std::string batching = open_session("2025-03-26");
    // Header naming a session id, for rows sent inside that session.
    auto in = [](const std::string& session) { return "Mcp-Session-Id: " + session + "\r\n"; };
    // Header naming a version outside any session, which a row shows is also checked against the
    // known versions.
    auto version = [](const std::string& name) { return "MCP-Protocol-Version: " + name + "\r\n"; };
    const std::string batch = "[" + ping + "]";
    const std::string no_batches_here
        = R"({"error":{"code":-32600,"message":"batches are not part of MCP {v}"},"id":null,"jsonrpc":"2.0"})";
    // Puts v in place of the "{v}" placeholder. The +3 skips the placeholder's three characters.
    auto no_batches = [&](const std::string& v) {
        return no_batches_here.substr(0, no_batches_here.find("{v}")) + v
            + no_batches_here.substr(no_batches_here.find("{v}") + 3);
    };
    // A client's response to a server request. Posted alone it gets 202 and no body. Inside a
    // batch it adds no entry to the answer.
    const std::string response = R"({"jsonrpc":"2.0","id":7,"result":{"roots":[]}})";
    // A client's error reply, also taken with 202 and no body.
    const std::string error = R"({"jsonrpc":"2.0","id":8,"error":{"code":-1,"message":"no"}})";
    // A notification: no id, so it needs no answer, alone or in a batch.
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

    // The mixed-batch row shows one answer per request, in order. The notification and the
    // response add nothing. The bare 5, the initialize, the unknown method and the member without
    // jsonrpc each add an error that keeps its own id where it has one.
    const std::vector<Row> rows = {
        { "a version we speak",
            request("POST", "/mcp", host + json_type + version("2025-06-18"), ping), 200,
            "application/json", pong },
        { "a version we do not speak",
            request("POST", "/mcp", host + json_type + version("2099-01-01"), ping), 400,
            text_plain, "unsupported MCP-Protocol-Version: 2099-01-01" },
        { "an unknown version in a session",
            request("POST", "/mcp", host + json_type + in(newer) + version("banana"), ping), 400,
            text_plain, "unsupported MCP-Protocol-Version: banana" },
        { "an initialize naming an unknown version in its header",
            request("POST", "/mcp", host + json_type + version("1.0"),
                R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
            400, text_plain, "unsupported MCP-Protocol-Version: 1.0" },
        // Batches: answered where the version has them, refused whole where it dropped them.
        { "a batch in a session of a version without batches",
            request("POST", "/mcp", host + json_type + in(newer), batch), 400, "application/json",
            no_batches("2025-11-25") },
        { "a batch under a version header without batches",
            request("POST", "/mcp", host + json_type + version("2025-06-18"), batch), 400,
            "application/json", no_batches("2025-06-18") },
        { "a batch in a session of 2025-03-26",
            request("POST", "/mcp", host + json_type + in(batching), batch), 200,
            "application/json", "[" + pong + "]" },
        { "every kind of message in one batch",
            request("POST", "/mcp", host + json_type + version("2025-03-26"),
                "[" + ping + "," + notification + "," + response + ",5,"
                    + R"({"jsonrpc":"2.0","id":"i","method":"initialize"})" + ","
                    + R"({"jsonrpc":"2.0","id":"x","method":"nope"})"
                    + R"(,{"id":"y","method":"ping"})" + "]"),
            200, "application/json",
            "[" + pong
                + R"(,{"error":{"code":-32600,"message":"invalid request: not an object"},"id":null,"jsonrpc":"2.0"})"
                + R"(,{"error":{"code":-32600,"message":"initialize cannot be part of a batch"},"id":"i","jsonrpc":"2.0"})"
                + R"(,{"error":{"code":-32601,"message":"method not found: nope"},"id":"x","jsonrpc":"2.0"})"
                + R"(,{"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":"y","jsonrpc":"2.0"})"
                + "]" },
        { "a batch that needs no answer",
            request("POST", "/mcp", host + json_type + in(batching),
                "[" + notification + "," + response + "]"),
            202, "", "" },
        { "an empty batch", request("POST", "/mcp", host + json_type + in(batching), "[]"), 400,
            "application/json",
            R"({"error":{"code":-32600,"message":"empty batch"},"id":null,"jsonrpc":"2.0"})" },
        // What a client sends back is taken without an answer.
        { "a posted response", request("POST", "/mcp", host + json_type + in(newer), response), 202,
            "", "" },
        { "a posted error", request("POST", "/mcp", host + json_type + in(newer), error), 202, "",
            "" },
        { "an id without a method is an invalid request",
            request("POST", "/mcp", host + json_type + in(newer), R"({"jsonrpc":"2.0","id":3})"),
            400, "application/json",
            R"({"error":{"code":-32600,"message":"invalid request: the method must be a string"},"id":3,"jsonrpc":"2.0"})" },
        // DELETE ends the session.
        { "the session before its end", request("POST", "/mcp", host + json_type + in(newer), ping),
            200, "application/json", pong },
        { "DELETE", request("DELETE", "/mcp", host + in(newer)), 200, "", "" },
        { "the session after its end", request("POST", "/mcp", host + json_type + in(newer), ping),
            404, text_plain, "session expired" },
        { "another session lives on",
            request("POST", "/mcp", host + json_type + in(batching), ping), 200, "application/json",
            pong },
    };
    // Order matters here, unlike the earlier tables: "the session after its end" must follow the
    // DELETE row.
    for (const auto& row : rows)
        check(row, send(fill(row.request, port())));
}

// A client sends headers with "Expect: 100-continue" and sends its body only after an interim 100.
// A header that already breaks the size limit gets its final status at once.
TEST_F(McpTest, a_client_that_waits_for_leave_to_send_its_body_is_given_it)
{
    start_server();
    // One connection carries both the interim answer and the final reply.
    RawConnection connection(port());
    // Over 1 MiB, where curl asks first.
    std::string body = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")"
        + std::string(1536 * 1024, 'a') + "\"}}";
    // Headers only, with no body yet. The body is 1,572,864 letters plus the JSON around them,
    // under the 2 MiB limit.
    auto interim
        = connection.exchange("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port())
            + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(interim.status, 100u) << interim.body;
    // The body goes on the same connection. It is a notification, so the final answer is 202.
    auto reply = connection.exchange(body);
    EXPECT_EQ(reply.status, 202u) << reply.body;

    // Refused on its header: the final answer comes without the leave, and no body is read.
    RawConnection refused(port());
    // 3,000,000 bytes is over the 2,097,152-byte limit, so 413 comes from the Content-Length
    // header alone, with no 100 first.
    auto too_big
        = refused.exchange("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port())
            + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
              "3000000\r\n\r\n");
    EXPECT_EQ(too_big.status, 413u);
}

// The query's client name beats clientInfo, and its first value wins. Session ids take the form
// "pet-", lowercase hex without a leading zero, "-" and a counter that grows by one per
// initialize.
TEST_F(McpTest, initialize_opens_a_session_named_by_the_query_before_the_client_info)
{
    start_server();
    auto reply = rpc(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Claude Code"}}})",
        "?client=codex&client=hermes");
    // ASSERT stops here, because the lines below dereference the session header.
    ASSERT_EQ(reply.status, 200u);
    auto session = reply.header("mcp-session-id");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->starts_with("pet-")) << *session;
    // For "pet-1a-3", rfind finds the last '-' at 6, so the substring from 4 of length 2 is "1a".
    auto hex = session->substr(4, session->rfind('-') - 4);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << *session;
    EXPECT_FALSE(hex.empty() || hex[0] == '0') << *session;

    auto second = rpc(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})").header("mcp-session-id");
    ASSERT_TRUE(second);
    // Parses the decimal counter after the last '-'. "pet-1a-3" gives 3.
    auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(counter(*second), counter(*session) + 1);

    auto table = qm::testing::locked(agents->table);
    EXPECT_EQ(table->mcp_sessions.at(*session).client, "Codex");
    // A second initialize with no query and no clientInfo is stored under the fallback display
    // name.
    EXPECT_EQ(table->mcp_sessions.at(*second).client, "未知客户端");
}

// Each case opens a session and reads the stored name. Known query values map to display names.
// Unknown ones are kept verbatim, without percent-decoding. An empty first client value falls
// through to clientInfo. An empty string name is kept, while a non-string one gets the fallback.
// Format and control characters are removed. Long names are cut to 64 characters.
TEST_F(McpTest, the_client_name_comes_from_the_query_the_client_info_or_nothing)
{
    start_server();
    struct Case {
        std::string query;
        std::string params;
        std::string name;
    };
    const std::vector<Case> cases = {
        { "?client=claude-desktop", "{}", "Claude 桌面" },
        { "?a=1&client=openclaw", "{}", "OpenClaw" },
        { "?client=my%20tool", "{}", "my%20tool" },
        { "?client=&client=codex", R"({"clientInfo":{"name":"Zed"}})", "Zed" },
        { "", R"({"clientInfo":{"name":""}})", "" },
        { "", R"({"clientInfo":{"name":7}})", "未知客户端" },
        { "", R"({"clientInfo":{"name":"Evil\u202eTool\u0007\u200b"}})", "EvilTool" },
        { "", R"({"clientInfo":{"name":")" + std::string(100, 'x') + R"("}})",
            std::string(64, 'x') },
    };
    for (const auto& c : cases) {
        // Each initialize opens a fresh session, so the later table lookup finds the entry this
        // case created.
        auto reply = rpc(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}", c.query);
        ASSERT_EQ(reply.status, 200u) << c.query << c.params;
        // The lock is held only for this iteration, so the next rpc is not blocked by it.
        auto table = qm::testing::locked(agents->table);
        EXPECT_EQ(table->mcp_sessions.at(*reply.header("mcp-session-id")).client, c.name)
            << c.query << c.params;
    }
}

// An unknown agent calling a tool gets an error result and is announced. Calls stay refused, and
// announced once per call, until it is approved. After that the call runs, and only the pet
// command event is raised.
TEST_F(McpTest, a_new_client_is_asked_about_and_waits_until_approved)
{
    start_server();
    const std::string call
        = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"pet_act","arguments":{"action":"wave"}}})";
    // With no query, no session and no clientInfo, the caller is recorded under the name "local".
    auto waiting = rpc(call);
    EXPECT_EQ(waiting.body,
        R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"宠物正在等主人批准「local」的接入——请用户在宠物窗口点「允许」后重试。","type":"text"}],"isError":true}})");
    // The first contact and the pending answer.
    auto requests = shell.events_named("agent-request");
    // The first call raises two agent-request events, both counted here: one for first contact and
    // one for the pending answer.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].payload, "\"local\"");
    {
        auto table = qm::testing::locked(agents->table);
        // Both flags of the status are false while the name waits for a decision.
        EXPECT_EQ(qm::mcp::agent_status(*table, "local"), (qm::mcp::AgentStatus { false, false }));
        EXPECT_NE(table->agents.at("local").first_seen, 0u);
    }

    // Still pending: announced again by the pending answer only.
    shell.clear_events();
    rpc(call);
    EXPECT_EQ(shell.events_named("agent-request").size(), 1u);

    // Approval comes through the fixture. The next call then passes without raising agent-request.
    approve("local");
    shell.clear_events();
    auto accepted = rpc(call);
    EXPECT_EQ(accepted.body,
        R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}],"isError":false}})");
    EXPECT_EQ(event_names(), (std::vector<std::string> { "pbp-command" }));
}

// A name stored with a false decision is refused on tool calls made through a session opened under
// that name. No approval request is raised. tools/list still answers.
TEST_F(McpTest, a_denied_client_is_refused_through_its_session)
{
    start_server();
    {
        auto table = qm::testing::locked(agents->table);
        // Stores the decision before the server sees the client, so no pending step happens.
        qm::mcp::upsert_agent_record(*table, "Codex", false);
    }
    // The query names the client at initialize. Later requests carry only the session id, and the
    // name comes from the session.
    auto session = *rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "?client=codex")
                        .header("mcp-session-id");
    auto reply
        = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pet_state"}})", "",
            "Mcp-Session-Id: " + session + "\r\n");
    EXPECT_EQ(reply.body,
        R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"主人拒绝了「Codex」的接入，无法操作宠物。","type":"text"}],"isError":true}})");
    EXPECT_TRUE(shell.events_named("agent-request").empty());
    // tools/list needs no approval.
    EXPECT_THAT(rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", "",
                    "Mcp-Session-Id: " + session + "\r\n")
                    .body,
        HasSubstr("pet_memory_store"));
}

// Two requests share one connection. A 413 judged on the header leaves the unread body on the
// socket, so the server marks the reply "Connection: close" and hangs up.
TEST_F(McpTest, requests_on_one_connection_are_kept_alive_until_a_body_is_left_unread)
{
    start_server();
    RawConnection connection(port());
    EXPECT_EQ(connection.exchange(qm::testing::post(port(), ping)).status, 200u);
    EXPECT_EQ(connection.exchange(qm::testing::post(port(), ping)).status, 200u);
    // Refused on its header alone: the body was never read, so the connection ends.
    auto oversized = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port())
        + "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n";
    auto reply = connection.exchange(oversized);
    EXPECT_EQ(reply.status, 413u);
    // The header tells the client the connection ends, so it does not try to send the unread body.
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
}

// The server must put a request back together from partial writes, and answer several requests
// that arrive in one write separately and in order.
TEST_F(McpTest, a_request_in_pieces_and_requests_sent_together_are_each_answered_in_order)
{
    start_server();
    RawConnection connection(port());
    auto whole = qm::testing::post(port(), ping);
    // Split inside the header and between the header and the body.
    auto body_at = whole.find("\r\n\r\n") + 4;
    // The first 20 bytes end inside the request line or headers, so the server must wait for more
    // before parsing.
    connection.write(whole.substr(0, 20));
    connection.write(whole.substr(20, body_at - 20));
    auto reply = connection.exchange(whole.substr(body_at));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, pong);

    // The second request arrives with the first and is answered from what was already read.
    auto first = connection.exchange(
        whole + qm::testing::post(port(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    // Reads the second reply without sending anything more.
    auto second = connection.read_reply();
    EXPECT_EQ(first.body, pong);
    EXPECT_EQ(second.body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// The limit also holds for chunked bodies with no Content-Length: three 1 MiB chunks, 3,145,728
// bytes in all, get 413.
TEST_F(McpTest, a_chunked_body_over_the_limit_is_refused)
{
    start_server();
    std::string chunk(1024 * 1024, ' ');
    char size[32];
    // The size line is hex. 1,048,576 prints as "100000\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port())
        + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i)
        text += size + chunk + "\r\n";
    // The zero-size chunk and a blank line end the body.
    text += "0\r\n\r\n";
    auto reply = send(text);
    EXPECT_EQ(reply.status, 413u);
    EXPECT_THAT(reply.body, StartsWith("Failed to buffer the request body"));
}

// Binding a port that is already in use fails from McpServer::bind. run_mcp_server then returns
// after logging the failure to stderr and telling its callback "not listening: " with the address
// and the OS message.
TEST_F(McpTest, a_second_server_on_the_same_port_fails_to_bind)
{
    auto& first = start_server();
    auto second = qm::mcp::McpServer::bind(runtime.executor(), server_state, first.port());
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().message(), "Address already in use");

    ::testing::internal::CaptureStderr();
    // Set only after run_mcp_server returns, so waiting on it proves the failed bind does not
    // leave the coroutine running.
    std::promise<void> done;
    std::string where;
    auto task = [&]() -> boost::asio::awaitable<void> {
        // Named first: g++ 12 destroys a std::function made inside a co_await expression twice.
        qm::mcp::EndpointStarted started = [&](std::string_view told) { where = told; };
        co_await qm::mcp::run_mcp_server(server_state, first.port(), std::move(started));
        done.set_value();
    };
    runtime.spawn(task());
    // Blocks the test thread until the spawned task has finished. Reading stderr before that could
    // miss the log line.
    done.get_future().wait();
    auto address = "127.0.0.1:" + std::to_string(first.port());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "[mcp] 端口绑定失败 " + address + ": Address already in use\n");
    EXPECT_EQ(where, "not listening: " + address + ": Address already in use");
}

// What the program's start line says, for each mcp.json: a port of 0 is told as the one bound.
TEST_F(McpTest, the_start_tells_where_the_endpoint_listens)
{
    // A mcp.json text and what the start callback must be told for it. "{port}" in told is
    // replaced by the port actually bound.
    struct Case {
        const char* config;
        std::string told;
    };
    const std::vector<Case> cases = {
        { R"({"enabled": true, "port": 0, "token": ""})", "http://127.0.0.1:{port}/mcp" },
        { R"({"enabled": false, "port": 0, "token": ""})", "off in mcp.json" },
    };
    // Each case gets its own folder, so each start reads only its own mcp.json.
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.config);
        auto folder = home.path() / ("start-" + std::to_string(++n));
        std::filesystem::create_directories(folder);
        ASSERT_FALSE(qm::files::write_atomically(folder / "mcp.json", row.config).is_error());
        std::promise<std::string> told;
        // The last argument receives the start line. The promise turns that callback into a value
        // this thread can wait for.
        qm::mcp::start_mcp_server(
            app, folder, "0.6.3", [] { return std::uint64_t { 0 }; },
            [&](std::string_view where) { told.set_value(std::string(where)); });
        // Blocks until start_mcp_server reports, whether the endpoint is listening or off.
        auto where = told.get_future().get();
        // Text without a placeholder, such as the disabled case, is compared as is.
        if (row.told.find("{port}") == std::string::npos) {
            EXPECT_EQ(where, row.told);
            continue;
        }
        // For "…:41234/mcp", rfind finds the colon before the port, and stoi reads 41234 and stops
        // at '/'.
        auto port = std::stoi(where.substr(where.rfind(':') + 1));
        ASSERT_GT(port, 0) << where;
        EXPECT_EQ(where, fill(row.told, static_cast<std::uint16_t>(port)));
        // Connecting and getting pong shows a server really listens on the port it reported.
        RawConnection connection(static_cast<std::uint16_t>(port));
        auto reply = connection.exchange(qm::testing::post(static_cast<std::uint16_t>(port), ping));
        EXPECT_EQ(reply.body, pong);
    }
}

// Binding port 0 lets the system pick a port. The server logs it, then stores it in the shared
// McpEndpointInfo, from which connector_endpoint reads the port and token.
TEST_F(McpTest, with_port_0_the_port_the_system_chose_is_told_and_the_connectors_use_it)
{
    states.manage(
        std::make_shared<qm::mcp::McpEndpointInfo>(qm::mcp::McpConfig { true, 0, "tok" }));
    auto info = states.try_get<qm::mcp::McpEndpointInfo>();
    server_state = std::make_shared<qm::mcp::McpServerState>(app, "tok", "0.6.3");
    ::testing::internal::CaptureStderr();
    runtime.spawn(qm::mcp::run_mcp_server(server_state, 0));
    // bound_port starts at 0 and is set once the server is listening, so this spin ends when the
    // port is published.
    while (info->bound_port == 0)
        std::this_thread::yield();
    // load() because bound_port is atomic and written by the server's thread.
    auto bound = info->bound_port.load();
    // Said before the port is published.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "[mcp] listening on 127.0.0.1:" + std::to_string(bound) + "\n");
    auto endpoint = qm::mcp::connector_endpoint(app);
    EXPECT_EQ(endpoint.port, bound);
    EXPECT_EQ(endpoint.token, "tok");

    // The token given to the server state is needed for the ping to pass.
    RawConnection connection(bound);
    auto reply
        = connection.exchange(qm::testing::post(bound, ping, "", "Authorization: Bearer tok\r\n"));
    EXPECT_EQ(reply.body, pong);
}

// While the pending records are at the bound, a new name is told why, not recorded, and not
// announced. Once pending records are older than the grace period, the oldest is dropped to make
// room. Decided records stay.
TEST_F(McpTest, past_the_bound_of_pending_names_a_new_name_is_told_why_until_an_old_one_expires)
{
    start_server();
    {
        auto table = qm::testing::locked(agents->table);
        // Fills pending records to the bound. Each new name must be announced.
        for (std::size_t i = 0; i < qm::mcp::max_pending_records; ++i)
            ASSERT_EQ(qm::mcp::register_agent_request(*table, "peer " + std::to_string(i)),
                qm::mcp::AgentRequest::Announce);
    }
    const std::string call
        = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pet_state"}})";
    // The name comes from the query, so it is new to the full table.
    auto reply = rpc(call, "?client=one-too-many");
    EXPECT_THAT(reply.body,
        HasSubstr("等主人批准的新客户端太多了（200 "
                  "个），宠物暂时记不下「one-too-many」，也就没法请主人批准——请过几分钟再试。"));
    EXPECT_THAT(reply.body, HasSubstr(R"("isError":true)"));
    EXPECT_TRUE(shell.events_named("agent-request").empty());
    {
        auto table = qm::testing::locked(agents->table);
        EXPECT_FALSE(table->agents.contains("one-too-many"));
        EXPECT_EQ(table->agents.size(), qm::mcp::max_pending_records);
        // Nobody answered them for a while; "peer 7" waits longest.
        for (auto& [name, record] : table->agents)
            record.first_seen -= qm::mcp::pending_grace_seconds + 1;
        // 100 seconds more makes this record the oldest, so it is the one dropped.
        table->agents.at("peer 7").first_seen -= 100;
        // An approved record added after the ageing, so its first_seen is fresh.
        qm::mcp::upsert_agent_record(*table, "Codex", true);
    }

    // The same name, now accepted as pending once room is made.
    reply = rpc(call, "?client=one-too-many");
    EXPECT_THAT(reply.body, HasSubstr("宠物正在等主人批准「one-too-many」的接入"));
    auto requests = shell.events_named("agent-request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().payload, "\"one-too-many\"");
    auto table = qm::testing::locked(agents->table);
    EXPECT_TRUE(table->agents.contains("one-too-many"));
    // Both the record and its announced mark go, so a later request from that name counts as new.
    EXPECT_FALSE(table->agents.contains("peer 7"));
    EXPECT_FALSE(table->announced_agents.contains("peer 7"));
    EXPECT_TRUE(table->agents.at("Codex").approved) << "decisions never expire";
    // 199 old pending records, the new one and the approved record give the bound plus one.
    EXPECT_EQ(table->agents.size(), qm::mcp::max_pending_records + 1);
}

// While start-up detection is not finished, a tool call waits at the gate. It is then judged with
// the approvals made meanwhile, so an installed client is never shown as pending.
TEST(McpStartup, no_name_is_judged_before_the_installed_clients_are_approved)
{
    qm::testing::TempHome home;
    qm::platform::headless::HeadlessShell shell;
    qm::ManagedStates states;
    qm::Runtime runtime { 2, 1 };
    qm::AppHandle app { &shell, &states, &runtime };
    // The AgentsState starts with no records and its start-up gate closed.
    auto agents = std::make_shared<qm::mcp::AgentsState>(home.data_folder() / "agents.json",
        std::unordered_map<std::string, qm::mcp::AgentRecord> {});
    states.manage(agents);
    auto state = std::make_shared<qm::mcp::McpServerState>(app, "", "0.6.3");
    // Port 0 takes any free port. release_value takes the server out of the successful result.
    auto server = qm::mcp::McpServer::bind(runtime.executor(), state, 0).release_value();
    runtime.spawn(server->serve());

    // On its own thread, because exchange blocks while the request waits at the gate.
    auto reply = std::async(std::launch::async, [&] {
        RawConnection connection(server->port());
        return connection.exchange(qm::testing::post(server->port(),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pet_act","arguments":{"action":"wave"}}})",
            "?client=codex"));
    });
    // Start-up detection finishing late: the waiting request sees its outcome, not a pending name.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        auto table = qm::testing::locked(agents->table);
        qm::mcp::approve_detected_clients(*table, { "Codex" });
    }
    // Opens the gate. Waiting requests then see the approval made just before.
    agents->startup.open();
    EXPECT_THAT(reply.get().body, HasSubstr(R"("text":"ok")"));
    EXPECT_TRUE(shell.events_named("agent-request").empty());
    // The server is closed before the runtime stops, so serve() is not left with a stopped
    // executor.
    server->close();
    runtime.stop();
}

TEST_F(McpTest,
    past_the_cap_a_new_connection_pushes_out_the_one_that_has_waited_longest_for_its_request)
{
    // The second argument caps open connections at 3.
    start_server("", 3);
    // Each sends a header and waits to be asked for its body: once asked, it is one that reads.
    const std::string asks = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port())
        + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
        + std::to_string(ping.size()) + "\r\n\r\n";
    // Each reader gets its 100 and then holds back its body. All three count as reading.
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_EQ(readers.back()->exchange(asks).status, 100u);
    }

    RawConnection newcomer(port());
    // The fourth connection makes the server close the reader that has waited longest, readers[0].
    // The newcomer's request is then answered.
    EXPECT_EQ(newcomer.exchange(qm::testing::post(port(), ping)).body, pong);
    EXPECT_TRUE(readers[0]->closed_by_server());
    // The readers still open send their body and get their reply.
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(readers[i]->exchange(ping).body, pong) << i;
    // Waits for the evicted socket's close to be counted, so the next connection finds the count
    // back at the cap.
    while (server->connection_counts().open > 3)
        std::this_thread::yield();

    // Idle after its reply, which came first, the newcomer is now the one that has waited longest.
    RawConnection another(port());
    // The newcomer has sat idle since its reply, which came before the readers' replies, so it is
    // now the longest waiter and is closed.
    EXPECT_EQ(another.exchange(qm::testing::post(port(), ping)).body, pong);
    EXPECT_TRUE(newcomer.closed_by_server());
    // Keep-alive: the readers send a whole second request on the same connection.
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(readers[i]->exchange(qm::testing::post(port(), ping)).body, pong) << i;
}

// When every connection under the cap is handling a request held at the start-up gate, none can be
// evicted. A new connection is closed at once, and the held ones are answered once the gate opens.
TEST(McpStartup,
    past_the_cap_with_every_connection_busy_a_new_one_is_closed_and_the_busy_ones_answered)
{
    qm::testing::TempHome home;
    qm::platform::headless::HeadlessShell shell;
    qm::ManagedStates states;
    qm::Runtime runtime { 2, 1 };
    qm::AppHandle app { &shell, &states, &runtime };
    // Start-up that has not approved the installed clients yet holds every request while it is
    // handled.
    auto agents = std::make_shared<qm::mcp::AgentsState>(home.data_folder() / "agents.json",
        std::unordered_map<std::string, qm::mcp::AgentRecord> {});
    states.manage(agents);
    auto state = std::make_shared<qm::mcp::McpServerState>(app, "", "0.6.3");
    // Port 0 picks a free port, and the last argument caps connections at 2.
    auto server = qm::mcp::McpServer::bind(runtime.executor(), state, 0, 2).release_value();
    runtime.spawn(server->serve());

    auto ping_once = [&] {
        RawConnection connection(server->port());
        return connection.exchange(qm::testing::post(server->port(), ping)).body;
    };
    auto first = std::async(std::launch::async, ping_once);
    auto second = std::async(std::launch::async, ping_once);
    // Waits until both requests are read and held: two open, none reading.
    for (auto counts = server->connection_counts(); counts.open != 2 || counts.reading != 0;
         counts = server->connection_counts())
        std::this_thread::yield();

    RawConnection refused(server->port());
    // Nothing could be evicted, so the server closes the third connection without answering it.
    EXPECT_TRUE(refused.closed_by_server());
    agents->startup.open();
    EXPECT_EQ(first.get(), pong);
    EXPECT_EQ(second.get(), pong);
    // With the others done, a new connection fits under the cap and is answered.
    EXPECT_EQ(ping_once(), pong);
    server->close();
    runtime.stop();
}

// Three progress calls on one task change the pet state. Each reply already finds the change in
// petstate.json. The file is written only on the saver thread, never on the main or io threads,
// and those threads never block waiting for a save.
TEST_F(McpTest, one_agent_task_is_written_by_the_pet_saver_alone_and_each_reply_finds_it_on_disk)
{
    approve("Codex");
    start_server();
    auto pet = states.try_get<qm::petcore::AppState>();
    // Flushes pending saves so the counts taken next cover only this test's calls.
    ASSERT_FALSE(pet->flush().is_error());
    auto before = pet->save_counts();
    // The file as the next start reads it, not waited for: the reply has said it is kept.
    auto on_disk = [&] {
        // Reads the file without waiting. Both value() calls unwrap the result, so the file must
        // exist and parse.
        auto text = qm::files::read_if_exists(home.data_folder() / "petstate.json").value().value();
        return qm::petcore::parse_pet(text).value();
    };
    auto task = [&](int id, const std::string& arguments) {
        auto body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id)
            + R"(,"method":"tools/call","params":{"name":"pet_task_progress","arguments":)"
            + arguments + "}}";
        return rpc(body, "?client=codex").body;
    };
    EXPECT_THAT(task(1, R"({"task_id":"t1","title":"构建","status":"started"})"),
        HasSubstr(R"("isError":false)"));
    // Read right after the first reply, so the save must be done by the time the reply is sent.
    EXPECT_EQ(on_disk().last_agent, "Codex");
    EXPECT_THAT(task(2, R"({"task_id":"t1","status":"progress","progress":0.5})"),
        HasSubstr(R"("isError":false)"));
    EXPECT_THAT(task(3, R"({"task_id":"t1","status":"done","tokens":1200})"),
        HasSubstr(R"("isError":false)"));
    auto saved = on_disk();
    // Three calls with one task_id count as one task.
    EXPECT_EQ(saved.agent_tasks_seen, 1u);
    EXPECT_EQ(saved.agent_stats.at("Codex").tokens, 1200u);

    auto after = pet->save_counts();
    // Difference of one role's counter between two snapshots, indexed by the role's numeric value.
    auto made
        = [&](const qm::CountsByRole& now, const qm::CountsByRole& then, qm::ThreadRole role) {
              return now[std::size_t(role)] - then[std::size_t(role)];
          };
    using qm::ThreadRole;
    // Main and io threads must neither write the file nor wait on a save.
    for (auto role : { ThreadRole::Main, ThreadRole::Io }) {
        SCOPED_TRACE(std::string(qm::thread_role_name(role)));
        EXPECT_EQ(made(after.writes, before.writes, role), 0u);
        EXPECT_EQ(made(after.blocking_waits, before.blocking_waits, role), 0u);
    }
    // At least one write on the saver thread. Saves may be merged, so no exact count is required.
    auto written = made(after.writes, before.writes, ThreadRole::Saver);
    EXPECT_GE(written, 1u);
    std::printf(
        "one agent task over MCP: %zu writes of petstate.json on the saver thread, 0 on the main "
        "thread, 0 on io threads\n",
        written);
}
