#pragma once

// The program's one HTTP client (libcurl): a GET whose body is read whole, a POST whose answer
// streams to a reader, and a download into a file descriptor that can pick up where an earlier
// one stopped. Every request follows the same rules:
//
// - Proxies: the proxy variables are honoured (http_proxy, HTTPS_PROXY, ...), and so is the
//   user's no-proxy list, "*" (no proxy for anything) included. Loopback addresses never go
//   through a proxy: the local model server and test servers live there.
// - Kinds: a model endpoint's API (`Kind::Api`) follows no redirect (an answer is the server's
//   own) and has one limit for the whole exchange. A download server's file or manifest
//   (`Kind::Download`) follows up to `max_redirects` hops, each one checked by the request's
//   `allow_url` and never from https down to http, and is broken off when no byte came for
//   `stall`; a total limit is optional.
// - Failures: libcurl's reason becomes one readable sentence (`Failure::why`), and the stage
//   says whether any answer had arrived. Callers put it in the words their user reads.
//
// Threads: every call blocks for up to its limits: run it on the blocking pool
// (Runtime::offload), never on an io thread or the main thread. Callbacks run on that thread.

#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

enum class Kind {
    Api,
    Download,
};

struct Request {
    std::string url;
    Kind kind { Kind::Api };
    // Whole header lines ("Authorization: Bearer ..."). A download sends them to every hop of
    // its redirects: give it no secret.
    std::vector<std::string> headers {};
    std::chrono::milliseconds connect { 2000 };
    // The whole exchange, from connecting until the body has been read; none: no limit.
    std::optional<std::chrono::milliseconds> total {};
    // Downloads: broken off after this long without a byte.
    std::chrono::seconds stall { 60 };
    // Downloads: redirects followed before giving up.
    int max_redirects { 5 };
    // Downloads: the first URL and every redirect's must pass; the error says why not.
    std::function<Result<void>(std::string_view url)> allow_url {};
    // Fixed addresses for host names, in curl's "host:port:address" form, as a hosts file
    // would give them (the tests reach a stand-in server under an outside name).
    std::vector<std::string> resolve {};
};

struct Response {
    long status { 0 };
    // The server's reason phrase, or the standard one when its status line had none (HTTP/2).
    std::string reason;
    std::string content_type;
    // The length the answer announced, when it did.
    std::optional<std::uint64_t> length;
    // get(): the body. post_streamed(): the body of an answer that is not 2xx (at most
    // refusal_body_limit bytes).
    std::string body;

    bool success() const { return status >= 200 && status < 300; }
    // "400 Bad Request", or "499" for a code with no phrase.
    std::string status_text() const;
};

struct Failure {
    enum class Stage {
        // No whole answer arrived (no connection, no status line, a refused redirect).
        NoResponse,
        // The answer's headers came, its body broke off (the limits included).
        Body,
    };
    enum class Cause {
        // libcurl's own reason (no connection, a broken stream): `why` says it.
        Transfer,
        TimedOut,
        // get(): the body passed its limit.
        TooLong,
        TooManyRedirects,
        // A redirect to another protocol, or from https down to http.
        InsecureRedirect,
        // The request's allow_url refused `url`; `why` is its reason.
        UrlRefused,
    };
    Stage stage { Stage::NoResponse };
    Cause cause { Cause::Transfer };
    // One sentence in English, for logs and callers that show no other words.
    std::string why;
    // The URL that a redirect or allow_url was refused for.
    std::string url;

    bool timed_out() const { return cause == Cause::TimedOut; }
};

struct Exchange {
    Response response;
    std::optional<Failure> failure;
    // A callback asked to stop; the caller knows why.
    bool stopped { false };
};

inline constexpr std::size_t refusal_body_limit = 1 << 20;

// A body longer than `body_limit` is a failure of the Body stage.
Exchange get(const Request&, std::size_t body_limit);

// Called with each chunk of a 2xx body as it arrives; false stops the transfer.
using ChunkReader = std::function<bool(std::string_view chunk)>;

// POSTs `body`; the caller names its type in the headers.
Exchange post_streamed(const Request&, std::string_view body, const ChunkReader&);

struct DownloadTarget {
    // Bytes already in the file from an earlier attempt: only the rest is asked for. A server
    // that sends the whole file instead starts the file over (it is truncated to nothing).
    std::uint64_t resume_from { 0 };
    // Once a 2xx answer's headers are in: the descriptor its body is written to (at the
    // descriptor's position; the caller keeps it), or -1 to refuse the answer. Opening the file
    // only now leaves no file behind for a refusal.
    std::function<int(const Response&)> open {};
    // After each chunk was written; false stops the transfer.
    ChunkReader on_chunk {};
};

struct DownloadExchange {
    Exchange exchange;
    // Where the body began in the file: resume_from, or 0 when the server sent it all.
    std::uint64_t starts_at { 0 };
    // Writing to the descriptor failed: the system's reason (the transfer stopped there).
    std::optional<std::string> write_error;
};

// A final answer that is not 2xx ends the exchange at its headers: its status says it. The
// chunks are written whole (a write interrupted by a signal goes on; one that stores nothing is
// a write error).
DownloadExchange download(const Request&, const DownloadTarget&);

// The standard reason phrase of a status code ("Bad Request"); empty for a code without one.
std::string reason_phrase(long status);

struct UrlParts {
    // Both in lower case.
    std::string scheme;
    std::string host;
};

// What libcurl reads as the URL's scheme and host; an error for a text it cannot parse.
Result<UrlParts> url_parts(std::string_view url);

// The list given to libcurl as its no-proxy list: the user's (no_proxy, else NO_PROXY) with the
// loopback addresses added, or "*" when the user's holds "*".
std::string no_proxy_list();

}
