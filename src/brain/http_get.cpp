/*
 * Runs one GET through a libcurl easy handle and collects the body in memory, refusing it once it
 * would pass the byte limit. http_get sets the connect and total time-outs, an optional Bearer
 * header and a no-proxy list built by no_proxy_with_loopback, then on_body appends each piece into
 * a Transfer. A body that grew too long is reported before any libcurl error. A completed exchange
 * returns whatever status the server sent, so callers check success() themselves.
 */
#include "brain/http_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace qm::brain {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The per-request sink for on_body: too_long records that the body was refused, so http_get can
// tell that case apart from other transfer errors.
struct Transfer {
    std::string body;
    std::size_t limit { 0 };
    bool too_long { false };
};

// Returning fewer bytes than offered makes libcurl abort with a write error. With the default 8 <<
// 20 limit (8388608), a body holding 8388000 bytes that is offered a 1000-byte piece refuses that
// piece whole, and none of it is kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto length = size * count;
    if (transfer.body.size() + length > transfer.limit) {
        transfer.too_long = true;
        return 0;
    }
    transfer.body.append(data, length);
    return length;
}

}

std::string no_proxy_with_loopback()
{
    std::string list;
    for (const char* name : { "no_proxy", "NO_PROXY" }) {
        if (const char* value = std::getenv(name); value && *value) {
            list = value;
            break;
        }
    }
    if (!list.empty())
        list += ',';
    return list + "localhost,127.0.0.0/8,::1";
}

Result<HttpGetResponse> http_get(
    const std::string& url, const std::string& bearer_key, const HttpGetLimits& limits)
{
    static std::once_flag once;
    // libcurl's global setup runs once per process, before the first handle is made, on whichever
    // thread gets here first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return Error("cannot start an HTTP request");
    curl_slist* raw_headers = nullptr;
    if (!bearer_key.empty())
        raw_headers = curl_slist_append(raw_headers, ("Authorization: Bearer " + bearer_key).c_str());
    // libcurl reads the header list in place during perform, so the list is freed only when this
    // function returns.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    Transfer transfer;
    transfer.limit = limits.body_limit;
    char error_text[CURL_ERROR_SIZE] = {};
    auto no_proxy = no_proxy_with_loopback();
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (headers)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    // Time-outs must not use signals, because the call runs on pool threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    auto code = curl_easy_perform(handle);
    // This is checked before the code: the aborted write also turns the code into a write error,
    // which would hide the real reason.
    if (transfer.too_long)
        return Error("the response is longer than " + std::to_string(limits.body_limit) + " bytes");
    if (code != CURLE_OK)
        return Error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    HttpGetResponse response;
    // This is reached only on CURLE_OK, so a 404 or 500 comes back as a response with that status,
    // not as an error.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

}
