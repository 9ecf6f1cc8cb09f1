#pragma once

#include "cv_common/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace cv_models {

// What a GET does with the final response.
struct ResponseHandlers {
    // Once, when the head of the final response is complete and before any of
    // its body: the length the server declared, if any.
    std::function<cv_common::Status(std::optional<std::uint64_t> declared_length)> on_head;
    // Each chunk of the body as it arrives.
    std::function<cv_common::Status(std::string_view chunk)> on_chunk;
};

// One GET of `url` with a fresh libcurl handle. Only absolute http and https
// URLs are fetched, the first hop and every redirect alike; at most 10
// redirects are followed, each hop through the proxy the environment names for
// its scheme. TLS is verified against the system's roots; no time limits; the
// request carries `accept: */*` and no user agent. A final status from 400 to
// 599 fails as "HTTP status client error (404 Not Found) for url (URL)" (or
// "server error") before on_head. A handler's error ends the transfer and is
// returned as it is.
cv_common::Status http_get(std::string_view url, const ResponseHandlers& handlers);

}  // namespace cv_models
