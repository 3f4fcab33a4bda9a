/*
 * Runs HTTP requests through libcurl's easy interface in three body modes: collected in memory up
 * to a limit, streamed to a caller's reader, or written to a descriptor for downloads. get,
 * post_streamed and download each fill a Transfer on the stack and hand it to perform, which
 * registers it with the header and body callbacks. perform runs curl_easy_perform once per hop and
 * follows a download's redirects itself, so each new URL passes allow_url and the scheme checks.
 * on_header parses status lines and, at the end of the final headers, opens the download file and
 * settles a resumed range. on_body routes each chunk by mode, and perform turns the outcome into
 * the Exchange's failure, or leaves stopped and write_error to speak.
 */
#include "support/http_client.h"

#include "support/text.h"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace qm::http {

namespace {

// Fewer, larger chunks for downloads: each one is a write and a digest update.
constexpr long download_buffer_size = 1 << 20;
// A redirect's body is read only to keep the connection in step.
constexpr std::uint64_t redirect_body_limit = 1 << 20;

// These deleters let unique_ptr free libcurl's handle, header lists and URL objects on every
// return path.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Each byte goes through unsigned char, so bytes above 127 do not reach tolower as negative
// values.
std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

std::string system_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// A text that does not parse gives an empty scheme, which the redirect checks refuse like any
// scheme other than http and https.
std::string scheme_of(const std::string& url)
{
    auto parts = url_parts(url);
    return parts.is_error() ? std::string() : parts.value().scheme;
}

enum class BodyMode {
    Collect,
    Stream,
    File,
};

// One request's state across libcurl's callbacks; one response per perform (redirects are
// followed by the loop around it).
struct Transfer {
    BodyMode mode { BodyMode::Collect };
    Kind kind { Kind::Api };
    // Used only in Collect mode.
    std::size_t body_limit { 0 };
    const ChunkReader* reader { nullptr };
    const DownloadTarget* target { nullptr };
    CURL* handle { nullptr };

    Exchange exchange;
    // The final (non-1xx) status line and its headers have all arrived.
    bool headers_done { false };
    bool redirect { false };
    bool too_long { false };
    // Bytes of the current redirect's body that were read and dropped.
    std::uint64_t discarded { 0 };
    // The download's descriptor from target.open, or -1 before it is opened.
    int fd { -1 };
    // The file offset where this response's body begins: resume_from after a 206, else 0.
    std::uint64_t starts_at { 0 };
    std::optional<std::string> write_error;

    // Runs before each hop, so a redirect's status, headers and body do not carry into the next
    // response.
    void start_response()
    {
        exchange.response = {};
        headers_done = false;
        redirect = false;
        discarded = 0;
    }
};

// libcurl calls this once per header line, line end included. Returning anything other than the
// line's size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto& response = transfer.exchange.response;
    std::string_view line(data, size * count);
    auto trimmed = text::trim(line);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 400 Bad Request", or "HTTP/2 400" without a phrase. A 1xx answer brings
        // another status line later; the last one counts.
        auto first_space = trimmed.find(' ');
        auto rest = first_space == std::string_view::npos ? std::string_view {}
                                                          : trimmed.substr(first_space + 1);
        auto second_space = rest.find(' ');
        // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", so status is 404 and reason is
        // "Not Found". For "HTTP/2 200" there is no second space and reason stays empty. A status
        // that does not parse gives 0.
        response.status
            = std::strtol(std::string(rest.substr(0, second_space)).c_str(), nullptr, 10);
        response.reason = second_space == std::string_view::npos
            ? std::string()
            : std::string(text::trim(rest.substr(second_space + 1)));
        // Cleared on each status line, so a 1xx answer's headers do not carry into the final one.
        response.content_type.clear();
        response.length.reset();
        transfer.headers_done = false;
        return line.size();
    }
    if (!trimmed.empty()) {
        // The header name is compared case-insensitively; the value is trimmed of spaces and the
        // line end.
        if (auto colon = line.find(':');
            colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-type")
            response.content_type = std::string(text::trim(line.substr(colon + 1)));
        return line.size();
    }
    // A blank line that ends a 1xx block: the real status line is still to come.
    if (response.status < 200)
        return line.size();
    transfer.headers_done = true;
    if (response.reason.empty())
        response.reason = reason_phrase(response.status);
    curl_off_t announced = -1;
    // libcurl reports -1 when no length is known, and then length stays empty.
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0)
        response.length = std::uint64_t(announced);
    // A download's 3xx opens no file; on_body drops its body, and perform decides after the hop
    // whether to follow it.
    if (transfer.kind == Kind::Download && response.status >= 300 && response.status < 400) {
        // Whether it names a new place is known once the whole answer is in.
        transfer.redirect = true;
        return line.size();
    }
    if (transfer.mode != BodyMode::File)
        return line.size();
    // A non-2xx download aborts before any body is read. perform treats this as an answer, because
    // headers_done is already set.
    if (!response.success())
        return 0;
    const auto& target = *transfer.target;
    // A target without open, or an open that returns a negative value, stops the download.
    transfer.fd = target.open ? target.open(response) : -1;
    if (transfer.fd < 0) {
        transfer.exchange.stopped = true;
        return 0;
    }
    transfer.starts_at = 0;
    // Example with resume_from 5000: a 206 means the server honoured the range, so bytes land from
    // offset 5000. A 200 resends the whole file, so the file is cut to zero and rewound and
    // starts_at stays 0.
    if (target.resume_from > 0 && response.status == 206) {
        transfer.starts_at = target.resume_from;
    } else if (target.resume_from > 0) {
        // The whole file again: what the earlier attempt left is dropped.
        if (::ftruncate(transfer.fd, 0) != 0 || ::lseek(transfer.fd, 0, SEEK_SET) != 0) {
            transfer.write_error = system_text(errno);
            return 0;
        }
    }
    return line.size();
}

// Same loop as a full write to a file: partial writes continue, interrupted calls are retried, and
// a zero-byte write is an error. The error goes out as text for write_error.
bool write_all(int fd, std::string_view data, std::optional<std::string>& error)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written == 0 ? std::string("nothing was written") : system_text(errno);
            return false;
        }
        data.remove_prefix(std::size_t(written));
    }
    return true;
}

// Returning less than the chunk's size makes libcurl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto& exchange = transfer.exchange;
    std::string_view chunk(data, size * count);
    if (transfer.redirect) {
        transfer.discarded += chunk.size();
        // Example: with a 1 MiB limit, the chunk that takes the running total past 1048576 bytes
        // aborts the hop.
        return transfer.discarded > redirect_body_limit ? 0 : chunk.size();
    }
    switch (transfer.mode) {
    case BodyMode::Collect:
        // Example: with a limit of 1000, a 900-byte body and a 200-byte chunk, 1100 > 1000 sets
        // too_long and aborts, and perform then reports TooLong.
        if (exchange.response.body.size() + chunk.size() > transfer.body_limit) {
            transfer.too_long = true;
            return 0;
        }
        exchange.response.body.append(chunk);
        return chunk.size();
    case BodyMode::Stream:
        // A successful answer goes chunk by chunk to the reader, and a false return stops it. A
        // refusal keeps only its first refusal_body_limit bytes and reads the rest, so the
        // transfer still ends normally.
        if (exchange.response.success()) {
            if (!(*transfer.reader)(chunk)) {
                exchange.stopped = true;
                return 0;
            }
        } else if (exchange.response.body.size() < refusal_body_limit) {
            exchange.response.body.append(
                chunk.substr(0, refusal_body_limit - exchange.response.body.size()));
        }
        return chunk.size();
    case BodyMode::File: {
        const auto& target = *transfer.target;
        // The chunk is written to the file before on_chunk sees it. A failed write leaves its text
        // in write_error.
        if (!write_all(transfer.fd, chunk, transfer.write_error))
            return 0;
        if (target.on_chunk && !target.on_chunk(chunk)) {
            exchange.stopped = true;
            return 0;
        }
        return chunk.size();
    }
    }
    // Reached by no listed mode; returning 0 would abort.
    return 0;
}

// curl_global_init must run before any handle is made and is not thread-safe, so call_once lets
// only the first caller run it.
void init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's own sentence when it wrote one, else the code's.
std::string failure_text(CURLcode code, const char* error_buffer)
{
    // perform clears the buffer before each hop, so a message from an earlier hop is never reused.
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

Failure no_response(Failure::Cause cause, std::string why, std::string url = {})
{
    return { Failure::Stage::NoResponse, cause, std::move(why), std::move(url) };
}

// Sets up and runs one request, following a download's redirects hop by hop.
void perform(
    const Request& request, Transfer& transfer, const std::optional<std::string_view>& post)
{
    // Global setup must come before curl_easy_init.
    init_once();
    auto& exchange = transfer.exchange;
    // The first URL is checked only for downloads. Redirects are followed only for downloads,
    // since on_header sets redirect for that kind alone.
    if (request.kind == Kind::Download && request.allow_url) {
        if (auto allowed = request.allow_url(request.url); allowed.is_error()) {
            exchange.failure
                = no_response(Failure::Cause::UrlRefused, allowed.error().message(), request.url);
            return;
        }
    }
    // The one place the program makes a libcurl handle.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        exchange.failure = no_response(Failure::Cause::Transfer, "cannot start an HTTP request");
        return;
    }
    CURL* handle = curl.get();
    transfer.handle = handle;
    transfer.kind = request.kind;

    curl_slist* raw_headers = nullptr;
    for (const auto& header : request.headers)
        raw_headers = curl_slist_append(raw_headers, header.c_str());
    // curl would wait a second for "100 Continue" before sending a large body.
    if (post)
        raw_headers = curl_slist_append(raw_headers, "Expect:");
    // libcurl does not copy header or resolve lists. These owners live until perform returns, past
    // the last curl_easy_perform.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    curl_slist* raw_resolve = nullptr;
    for (const auto& entry : request.resolve)
        raw_resolve = curl_slist_append(raw_resolve, entry.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> resolve(raw_resolve);

    char error_buffer[CURL_ERROR_SIZE] = {};
    auto no_proxy = no_proxy_list();
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which a multithreaded program cannot take.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect.count()));
    if (request.total)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(request.total->count()));
    if (headers)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (resolve)
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
    // Redirects are followed below, one hop at a time, so that each hop is checked.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.kind == Kind::Download) {
        // Less than 1 byte per second for `stall` seconds ends the download with
        // CURLE_OPERATION_TIMEDOUT, reported below as TimedOut.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(request.stall.count()));
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, download_buffer_size);
    }
    std::string range;
    if (transfer.mode == BodyMode::File && transfer.target->resume_from > 0) {
        // A plain range, not curl's resume option: that one fails outright when the server sends
        // the whole file, which is still a good answer.
        range = std::to_string(transfer.target->resume_from) + "-";
        curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    }
    if (post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so the body's bytes must stay valid until perform
        // returns. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    std::string url = request.url;
    for (int hops = 0;; ++hops) {
        error_buffer[0] = 0;
        transfer.start_response();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        auto code = curl_easy_perform(handle);
        // Checked before the result code, because the aborted write also makes curl_easy_perform
        // return an error.
        if (transfer.too_long) {
            exchange.failure = { Failure::Stage::Body, Failure::Cause::TooLong,
                "the response is longer than " + std::to_string(transfer.body_limit) + " bytes",
                {} };
            return;
        }
        // The reader, open or on_chunk asked to stop, or the file write failed. No failure is set,
        // and the caller reads those fields instead.
        if (exchange.stopped || transfer.write_error)
            return;
        if (code != CURLE_OK) {
            // A download refused at its headers (not 2xx) is an answer, not a failure.
            if (transfer.mode == BodyMode::File && transfer.headers_done
                && !exchange.response.success() && !transfer.redirect)
                return;
            // Once the final headers have arrived, the failure is in the body stage. Before that,
            // no response counts as having come.
            exchange.failure
                = { transfer.headers_done ? Failure::Stage::Body : Failure::Stage::NoResponse,
                      code == CURLE_OPERATION_TIMEDOUT ? Failure::Cause::TimedOut
                                                       : Failure::Cause::Transfer,
                      failure_text(code, error_buffer), {} };
            return;
        }
        // Any answer other than a download's 3xx is final.
        if (!transfer.redirect)
            return;
        char* location = nullptr;
        // libcurl gives the absolute URL the Location header names, or null without one. The text
        // belongs to the handle, so it is copied into next before the next hop.
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        // A redirect that names no place is the answer itself.
        if (!location)
            return;
        // hops counts redirects already followed. With max_redirects 3, hops 0 to 2 are followed
        // and a fourth redirect fails; with 0, the first one does.
        if (hops >= request.max_redirects) {
            exchange.failure = no_response(Failure::Cause::TooManyRedirects,
                "more than " + std::to_string(request.max_redirects) + " redirects",
                std::string(location));
            return;
        }
        std::string next = location;
        if (request.allow_url) {
            if (auto allowed = request.allow_url(next); allowed.is_error()) {
                exchange.failure
                    = no_response(Failure::Cause::UrlRefused, allowed.error().message(), next);
                return;
            }
        }
        auto next_scheme = scheme_of(next);
        if (next_scheme != "http" && next_scheme != "https") {
            exchange.failure = no_response(
                Failure::Cause::InsecureRedirect, "refused a redirect to " + next, next);
            return;
        }
        // https to http is refused; http to https is allowed.
        if (scheme_of(url) == "https" && next_scheme != "https") {
            exchange.failure = no_response(Failure::Cause::InsecureRedirect,
                "refused a redirect from https to http: " + next, next);
            return;
        }
        url = std::move(next);
    }
}

}

std::string Response::status_text() const
{
    // Example: status 404 with an empty reason gives "404 Not Found". An unknown 799 gives just
    // "799".
    auto phrase = reason.empty() ? reason_phrase(status) : reason;
    auto code = std::to_string(status);
    return phrase.empty() ? code : code + " " + phrase;
}

std::string reason_phrase(long status)
{
    namespace beast_http = boost::beast::http;
    // The range check comes before the unsigned cast, so a negative status cannot wrap into a
    // large number.
    if (status < 0 || status > 999)
        return {};
    auto known = beast_http::int_to_status(unsigned(status));
    if (known == beast_http::status::unknown)
        return {};
    auto phrase = beast_http::obsolete_reason(known);
    return std::string(phrase.data(), phrase.size());
}

Result<UrlParts> url_parts(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // Any part libcurl cannot give back, scheme or host, makes the whole text an error. Both parts
    // come back in lower case.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return Error("not a URL: " + std::string(text));
    UrlParts parts;
    for (auto [part, into] : { std::pair { CURLUPART_SCHEME, &parts.scheme },
             std::pair { CURLUPART_HOST, &parts.host } }) {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK)
            return Error("not a URL: " + std::string(text));
        *into = lower(value);
        curl_free(value);
    }
    return parts;
}

std::string no_proxy_list()
{
    std::string list;
    for (const char* name : { "no_proxy", "NO_PROXY" }) {
        if (const char* value = std::getenv(name); value && *value) {
            list = value;
            break;
        }
    }
    // libcurl reads "*" as "no proxy at all" only when it is the whole list.
    std::string_view rest = list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        if (text::trim(rest.substr(0, comma)) == "*")
            return "*";
        rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 1);
    }
    if (!list.empty())
        list += ',';
    return list + "localhost,127.0.0.0/8,::1";
}

Exchange get(const Request& request, std::size_t body_limit)
{
    // The Transfer lives on this stack frame for the whole request, so the pointers the callbacks
    // receive stay valid.
    Transfer transfer;
    transfer.mode = BodyMode::Collect;
    transfer.body_limit = body_limit;
    perform(request, transfer, std::nullopt);
    return std::move(transfer.exchange);
}

Exchange post_streamed(const Request& request, std::string_view body, const ChunkReader& reader)
{
    Transfer transfer;
    transfer.mode = BodyMode::Stream;
    transfer.reader = &reader;
    perform(request, transfer, body);
    return std::move(transfer.exchange);
}

DownloadExchange download(const Request& request, const DownloadTarget& target)
{
    Transfer transfer;
    transfer.mode = BodyMode::File;
    transfer.target = &target;
    perform(request, transfer, std::nullopt);
    // starts_at tells the caller where in the file this response's bytes began.
    return { std::move(transfer.exchange), transfer.starts_at, std::move(transfer.write_error) };
}

}
