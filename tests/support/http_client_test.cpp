/*
 * Tests for the qm::http client, each run against local stub servers. A proxy stub and an origin
 * stub check that every request kind honours the no_proxy lists and sends loopback hosts directly.
 * Other tests check that a download resumes with a range or starts over, and that redirects are
 * handled according to the request Kind. They also check the Failure stage and cause for cut,
 * refused and silent connections, and the fallback status text. Environment saves and restores the
 * proxy variables around each case. request_kinds wraps get, post_streamed and download so that
 * one table of cases runs through all four.
 */
#include "support/http_client.h"

#include "common/stub_http_server.h"
#include "common/temp_home.h"
#include "support/file_descriptor.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

// Sets variables for one test and puts back what was there.
class Environment {
public:
    // The first set of a name records the value it had before, or that it was unset. Later sets of
    // the same name keep that first record, so the destructor restores the original value and not
    // one set partway through the test. A nullopt value unsets the variable.
    void set(const std::string& name, std::optional<std::string> value)
    {
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // Restores every name that was touched and unsets those that did not exist before, so one
    // case's proxy settings never carry into the next.
    ~Environment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Maps each name to its value before the first set. nullopt means the variable was unset then.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Answers every request with 200 and the given body, so the body alone tells which stub served the
// request.
testing::StubResponder answering(std::string body)
{
    return [body](const StubRequest&, StubConnection& connection) {
        connection.send(testing::whole_response("HTTP/1.1 200 OK", "text/plain", body));
    };
}

// Each kind of request the program sends, as its callers send it; the result is the body that
// came back, or nothing.
struct RequestKind {
    const char* name;
    // The request is taken by value, so each kind can change its kind field or headers without
    // touching the caller's copy.
    std::function<std::optional<std::string>(const Request&)> send;
};

std::vector<RequestKind> request_kinds(const fs::path& folder)
{
    // A transport failure and a response whose success() is false both count as no answer, which
    // the test prints as "(no answer)".
    auto body_of = [](const Exchange& exchange) -> std::optional<std::string> {
        if (exchange.failure || !exchange.response.success())
            return std::nullopt;
        return exchange.response.body;
    };
    return {
        { "a model list or health check",
            [=](Request request) { return body_of(get(request, 1 << 20)); } },
        { "a streamed chat request",
            [](Request request) -> std::optional<std::string> {
                request.headers.push_back("Content-Type: application/json");
                std::string streamed;
                // Chunks are appended in order, so the joined text can be compared like a plain
                // body.
                auto exchange = post_streamed(request, "{}", [&](std::string_view chunk) {
                    streamed += chunk;
                    return true;
                });
                if (exchange.failure || !exchange.response.success())
                    return std::nullopt;
                return streamed;
            } },
        { "a manifest from a download server",
            [=](Request request) {
                request.kind = Kind::Download;
                return body_of(get(request, 1 << 20));
            } },
        { "a file download",
            [folder](Request request) -> std::optional<std::string> {
                request.kind = Kind::Download;
                auto path = folder / "download";
                FileDescriptor fd;
                // The file is created inside the open callback with mode 0600. O_TRUNC clears
                // whatever an earlier case left in it. fd keeps the descriptor open until this
                // lambda returns.
                auto done = download(request, { .open = [&](const Response&) {
                    fd = FileDescriptor(
                        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                    return fd.get();
                } });
                if (done.exchange.failure || !done.exchange.response.success())
                    return std::nullopt;
                // Reading the file back makes the result what download actually wrote. value()
                // expects the file to exist once the exchange succeeded.
                return files::read_if_exists(path).value();
            } },
    };
}

TEST(HttpProxy, every_kind_of_request_honours_the_no_proxy_list_and_never_proxies_loopback)
{
    testing::TempHome home;
    StubHttpServer origin(answering("direct"));
    StubHttpServer proxy(answering("proxied"));
    auto port = std::to_string(origin.port());
    // A name that is not loopback's, which the test resolves to the origin itself: only the
    // proxy variables decide whether a request reaches it directly or through the proxy.
    const std::string outside = "models.example.test";

    // no_proxy and upper_no_proxy set the lower- and upper-case variables separately, and nullopt
    // unsets one. expected is the body of the stub that must answer.
    struct Case {
        const char* what;
        std::string host;
        std::optional<std::string> no_proxy;
        std::optional<std::string> upper_no_proxy;
        const char* expected;
    };
    const Case cases[] = {
        { "no list", outside, std::nullopt, std::nullopt, "proxied" },
        { "a list naming other hosts", outside, "other.test,10.0.0.0/8", std::nullopt, "proxied" },
        { "a list naming the host", outside, "other.test,models.example.test", std::nullopt,
            "direct" },
        { "a list of *", outside, "*", std::nullopt, "direct" },
        { "* among other entries", outside, "other.test, *", std::nullopt, "direct" },
        { "* in NO_PROXY", outside, std::nullopt, "*", "direct" },
        { "127.0.0.1 with a list that does not name it", "127.0.0.1", "other.test", std::nullopt,
            "direct" },
        { "localhost with no list", "localhost", std::nullopt, std::nullopt, "direct" },
    };
    // Every kind runs every case: 4 kinds × 8 cases gives 32 requests.
    for (const auto& kind : request_kinds(home.path())) {
        for (const auto& c : cases) {
            // Declared inside the loop so that its destructor restores the variables after each
            // case.
            Environment environment;
            environment.set("http_proxy", proxy.url());
            environment.set("HTTPS_PROXY", proxy.url());
            environment.set("no_proxy", c.no_proxy);
            environment.set("NO_PROXY", c.upper_no_proxy);
            Request request;
            request.url = "http://" + c.host + ":" + port + "/file";
            request.total = 10s;
            request.resolve = { outside + ":" + port + ":127.0.0.1" };
            // The proxy stub keeps every request across the loop, so the count taken before this
            // case isolates this case's change.
            auto proxied_before = proxy.requests().size();
            auto body = kind.send(request);
            EXPECT_EQ(body.value_or("(no answer)"), c.expected) << kind.name << ", " << c.what;
            // A proxied case must add exactly one request to the proxy, and that request line must
            // carry the absolute URL. A direct case must leave the proxy's count unchanged.
            if (std::string_view(c.expected) == "proxied") {
                ASSERT_EQ(proxy.requests().size(), proxied_before + 1)
                    << kind.name << ", " << c.what;
                // A proxy is asked for the whole URL.
                EXPECT_NE(proxy.requests().back().request_line.find(" http://" + outside + ":"),
                    std::string::npos)
                    << proxy.requests().back().request_line;
            } else {
                EXPECT_EQ(proxy.requests().size(), proxied_before) << kind.name << ", " << c.what;
            }
        }
    }
}

TEST(
    HttpDownload, a_resumed_download_asks_for_the_rest_and_starts_over_when_the_server_sends_it_all)
{
    testing::TempHome home;
    const std::string whole = "HELLO, world";
    struct Case {
        const char* what;
        bool server_honours_ranges;
        std::uint64_t starts_at;
    };
    // In the first case, the file holds "HELLO" (5 bytes) and the server answers 206 with bytes
    // 5–11 of 12, so the download starts at 5 and 7 bytes arrive. In the second case, the server
    // ignores Range and sends all 12 bytes with 200, so the download starts at 0.
    const Case cases[] = { { "a server that sends the rest", true, 5 },
        { "a server that sends it all", false, 0 } };
    for (const auto& c : cases) {
        StubHttpServer server([&](const StubRequest& request, StubConnection& connection) {
            auto range = request.headers.find("range");
            // Only the exact header value "bytes=5-" gets a partial answer. Header names are
            // looked up in lower case.
            if (c.server_honours_ranges && range != request.headers.end()
                && range->second == "bytes=5-") {
                connection.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-11/12\r\n"
                                "Content-Length: 7\r\nConnection: close\r\n\r\n"
                    + whole.substr(5));
                return;
            }
            connection.send(
                testing::whole_response("HTTP/1.1 200 OK", "application/octet-stream", whole));
        });
        auto path = home.path() / "file";
        // What an earlier, broken-off attempt left: the server's first five bytes, or stale ones.
        ASSERT_FALSE(
            files::write_atomically(path, c.server_honours_ranges ? "HELLO" : "stale bytes!!")
                .is_error());
        // The file is opened without O_TRUNC. The seek to the end confirms the leftovers are in
        // place: 5 bytes for "HELLO", 13 for "stale bytes!!".
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), c.server_honours_ranges ? 5 : 13);
        std::uint64_t seen = 0;
        // resume_from is 5 in both cases. In the second case the final read expects exactly the 12
        // bytes of whole, so the 13-byte leftover has to be cut back and rewritten from offset 0.
        auto done = download({ .url = server.url() + "/file", .kind = Kind::Download },
            { .resume_from = 5,
                .open = [&](const Response&) { return fd.get(); },
                .on_chunk =
                    [&](std::string_view chunk) {
                        seen += chunk.size();
                        return true;
                    } });
        // On a failure, the streamed message names the case and gives the reason.
        ASSERT_FALSE(done.exchange.failure) << c.what << ": " << done.exchange.failure->why;
        EXPECT_EQ(done.starts_at, c.starts_at) << c.what;
        // seen counts only the bytes delivered: 12 − 5 = 7 when the rest is sent, and 12 − 0 = 12
        // when everything is sent.
        EXPECT_EQ(seen, whole.size() - c.starts_at) << c.what;
        EXPECT_EQ(files::read_if_exists(path).value(), whole) << c.what;
    }
}

TEST(HttpRedirects, downloads_follow_checked_hops_and_api_requests_take_the_redirect_as_the_answer)
{
    // /start redirects to /next, /loop redirects to itself, and /ftp points at another protocol.
    // Every other path answers 200 "arrived".
    StubHttpServer server([](const StubRequest& request, StubConnection& connection) {
        auto redirect = [&](std::string_view to) {
            connection.send("HTTP/1.1 302 Found\r\nLocation: " + std::string(to)
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        };
        if (request.request_line.starts_with("GET /start "))
            redirect("/next");
        else if (request.request_line.starts_with("GET /loop "))
            redirect("/loop");
        else if (request.request_line.starts_with("GET /ftp "))
            redirect("ftp://127.0.0.1/file");
        else
            connection.send(testing::whole_response("HTTP/1.1 200 OK", "text/plain", "arrived"));
    });
    // Refuses any URL containing /next. The Error text becomes the failure's why.
    auto refuse_next = [](std::string_view url) -> Result<void> {
        if (url.find("/next") != std::string_view::npos)
            return Error("not that one: " + std::string(url));
        return ok();
    };
    struct Case {
        const char* what;
        Kind kind;
        const char* path;
        std::function<Result<void>(std::string_view)> allow_url;
        long status;
        std::string failure;
        Failure::Cause cause;
    };
    // A placeholder cause for the success cases. The cause is compared only when a failure is
    // expected.
    const auto none = Failure::Cause::Transfer;
    // A download follows /start to /next and gets 200, while an API request takes the 302 itself
    // as its answer. The loop stops after 5 hops. Each failing case must fail at the NoResponse
    // stage.
    const Case cases[] = {
        { "a download's redirect", Kind::Download, "/start", nullptr, 200, "", none },
        { "an API request's redirect", Kind::Api, "/start", nullptr, 302, "", none },
        { "a redirect loop", Kind::Download, "/loop", nullptr, 0, "more than 5 redirects",
            Failure::Cause::TooManyRedirects },
        { "a hop the request refuses", Kind::Download, "/start", refuse_next, 0,
            "not that one: " + server.url() + "/next", Failure::Cause::UrlRefused },
        { "a hop to another protocol", Kind::Download, "/ftp", nullptr, 0,
            "refused a redirect to ftp://127.0.0.1/file", Failure::Cause::InsecureRedirect },
    };
    for (const auto& c : cases) {
        auto before = server.requests().size();
        auto exchange = get(
            { .url = server.url() + c.path, .kind = c.kind, .allow_url = c.allow_url }, 1 << 20);
        if (c.failure.empty()) {
            ASSERT_FALSE(exchange.failure) << c.what << ": " << exchange.failure->why;
            EXPECT_EQ(exchange.response.status, c.status) << c.what;
        } else {
            ASSERT_TRUE(exchange.failure) << c.what;
            EXPECT_EQ(exchange.failure->why, c.failure) << c.what;
            EXPECT_EQ(exchange.failure->cause, c.cause) << c.what;
            EXPECT_EQ(exchange.failure->stage, Failure::Stage::NoResponse) << c.what;
        }
        // Only the refuse_next case sets allow_url: /start is fetched and /next is refused before
        // it is sent, so exactly one request arrives.
        if (c.allow_url) {
            // The refused hop is never asked for.
            EXPECT_EQ(server.requests().size(), before + 1) << c.what;
        }
    }
}

TEST(HttpFailures, the_stage_says_whether_an_answer_had_begun)
{
    // Declares 100 bytes but sends ten and closes the connection.
    StubHttpServer cut([](const StubRequest&, StubConnection& connection) {
        connection.send(
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b");
    });
    StubHttpServer silent(
        [](const StubRequest&, StubConnection& connection) { connection.stall(); });
    // The inner scope ends gone's life, leaving a port where nothing listens, for the refused
    // case.
    int closed_port;
    {
        StubHttpServer gone(answering(""));
        closed_port = gone.port();
    }
    // A cap of 4 bytes, below the body's size, gives a Body-stage failure with this exact text.
    auto too_long = get({ .url = cut.url() + "/x" }, 4);
    ASSERT_TRUE(too_long.failure);
    EXPECT_EQ(too_long.failure->stage, Failure::Stage::Body);
    EXPECT_EQ(too_long.failure->why, "the response is longer than 4 bytes");

    // With room for the body, the early close still fails at the Body stage, while the 200 status
    // already read is kept.
    auto broken = get({ .url = cut.url() + "/x" }, 1 << 20);
    ASSERT_TRUE(broken.failure);
    EXPECT_EQ(broken.failure->stage, Failure::Stage::Body);
    EXPECT_EQ(broken.response.status, 200);

    auto refused
        = get({ .url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x" }, 1 << 20);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->stage, Failure::Stage::NoResponse);
    EXPECT_FALSE(refused.failure->why.empty());

    // The silent stub never answers, so the 200 ms total runs out before any response and the
    // stage is NoResponse.
    auto waited = get({ .url = silent.url() + "/x", .total = 200ms }, 1 << 20);
    ASSERT_TRUE(waited.failure);
    EXPECT_TRUE(waited.failure->timed_out());
    EXPECT_EQ(waited.failure->stage, Failure::Stage::NoResponse);
}

TEST(HttpStatus, a_status_without_a_phrase_takes_the_standard_one)
{
    struct Case {
        long status;
        const char* reason;
        const char* text;
    };
    // An empty reason falls back to the standard phrase, a given reason is used as is, and a code
    // with no phrase (598, 1000) prints the number alone.
    const Case cases[] = {
        { 400, "", "400 Bad Request" },
        { 429, "", "429 Too Many Requests" },
        { 503, "", "503 Service Unavailable" },
        { 404, "Nope", "404 Nope" },
        { 598, "", "598" },
        { 1000, "", "1000" },
    };
    for (const auto& c : cases) {
        Response response;
        response.status = c.status;
        response.reason = c.reason;
        EXPECT_EQ(response.status_text(), c.text);
    }
    // reason_phrase returns an empty string for a code it has no phrase for, such as 598, while
    // 599 has one.
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(598), "");
    EXPECT_EQ(reason_phrase(599), "Network Connect Timeout Error");
}

}
}
