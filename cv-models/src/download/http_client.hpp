#pragma once

#include "cv_common/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv_models {

// The head of a final response, as far as a download needs it.
struct ResponseHead {
    long status = 0;
    // The body length the server declared, if any.
    std::optional<std::uint64_t> declared_length{};
    // Where a 206 answer's body starts, from its Content-Range.
    std::optional<std::uint64_t> range_start{};
    // Validators, empty when not sent.
    std::string etag{};
    std::string last_modified{};
};

// How a GET ended. `transient` marks the failures worth another attempt: the
// connection reset or closed early, a body shorter than declared, a stall, and
// the statuses 429, 500, 502, 503 and 504.
struct TransferEnd {
    cv_common::Status status{};
    bool transient = false;
    // The final status when the failure is an HTTP status, else 0.
    long http_status = 0;
};

// Asks for the rest of a file from `from` on, if it is still the one that
// `validator` (an ETag or a Last-Modified date) names.
struct RangeRequest {
    std::uint64_t from = 0;
    std::string validator;
};

// What a GET does with the final response. Every handler runs on the client's
// transfer thread and must return soon.
struct ResponseHandlers {
    // Once, when the head of the final response is complete and before any of
    // its body.
    std::function<cv_common::Status(const ResponseHead& head)> on_head;
    // Each chunk of the body as it arrives.
    std::function<cv_common::Status(std::string_view chunk)> on_chunk;
    // Once, at the end.
    std::function<void(TransferEnd end)> on_done;
};

struct TransferLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that receives no byte for this long ends as a transient failure.
    std::chrono::milliseconds stall_limit{60'000};
};

// Runs every GET of one owner on a single transfer thread with libcurl's
// multi interface, so that any number of transfers waiting for the network
// hold no thread of their own. Only absolute http and https URLs are fetched,
// the first hop and every redirect alike; at most 10 redirects are followed,
// each hop through the proxy the environment names for its scheme. TLS is
// verified against the system's roots; sockets use TCP keep-alive; a connect
// timeout and a stall limit apply, no total time limit; the request carries
// `accept: */*` and no user agent. A final status from 400 to 599 fails as
// "HTTP status client error (404 Not Found) for url (URL)" (or "server
// error") before on_head. A handler's error ends the transfer and is its end.
class HttpClient {
public:
    using TransferId = std::uint64_t;

    // Starts the transfer thread; fails when libcurl cannot be set up.
    static cv_common::Result<std::unique_ptr<HttpClient>> start(TransferLimits limits);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any thread. Starts a GET of `url`; its handlers run on the transfer thread.
    TransferId get(std::string url, std::optional<RangeRequest> range, ResponseHandlers handlers);
    // Any thread. Ends the transfer at once with `reason` as its failure, if it
    // still runs.
    void abort(TransferId id, cv_common::Error reason);
    // Any thread. Runs `work` on the transfer thread, after `delay`.
    void call_after(std::chrono::milliseconds delay, std::function<void()> work);

private:
    struct Loop;
    HttpClient(TransferLimits limits, std::unique_ptr<Loop> loop);

    TransferLimits limits_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace cv_models
