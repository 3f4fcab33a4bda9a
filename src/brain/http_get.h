#pragma once

// One bounded GET with libcurl: the model list of an endpoint and the local server's health.
//
// Thread rules: blocks for up to the total limit; call it on the blocking pool.

#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qm::brain {

struct HttpGetLimits {
    std::chrono::milliseconds connect { 2000 };
    // The whole exchange, body included.
    std::chrono::milliseconds total { 10000 };
    // A longer body is an error.
    std::size_t body_limit { 8 << 20 };
};

struct HttpGetResponse {
    long status { 0 };
    std::string body;

    bool success() const { return status >= 200 && status < 300; }
};

// With "Authorization: Bearer <key>" when the key is not empty. Loopback never goes through a
// proxy. An error says why no whole response arrived.
Result<HttpGetResponse> http_get(
    const std::string& url, const std::string& bearer_key, const HttpGetLimits& = {});

// Loopback addresses added to the user's own no-proxy list.
std::string no_proxy_with_loopback();

}
