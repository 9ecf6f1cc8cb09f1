#pragma once

#include "cv_api/api_state.hpp"

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace cv_api {

// The HTTP service behind the sockets (the module's own sources).
class App;

struct ServerTimeouts {
    using Duration = std::chrono::steady_clock::duration;

    // From the accept, or from the end of the previous response, until the
    // request head is complete; this also closes idle keep-alive connections.
    Duration request_head = std::chrono::seconds(30);
    // A whole response, or one write of an event stream, that makes no
    // progress for this long: the client has stopped reading and is let go.
    Duration stall = std::chrono::seconds(30);
    // Silence after which an event stream sends a keep-alive comment.
    Duration event_keep_alive = std::chrono::seconds(15);
    // A request body must arrive whole within this time plus one second for
    // every `body_bytes_per_second` it holds. One deadline for the whole body,
    // not per read: a client trickling a byte now and then cannot hold a
    // connection and its permit for longer than its size warrants.
    Duration body = std::chrono::seconds(30);
    std::uint64_t body_bytes_per_second = 64 * 1024;
    // After an answer given before the request was read whole (413, 401, 431
    // and the like), what the client still sends is read and dropped for at
    // most this long and this many bytes before the connection closes, so
    // that a client still sending its body gets to read the answer instead
    // of a reset.
    Duration linger = std::chrono::seconds(10);
    std::uint64_t linger_bytes = 64 * 1024 * 1024;
};

// The defaults, with the stall limit of CV_HTTP_STALL_MS when it is set.
ServerTimeouts server_timeouts(const cv_config::ApiSettings& settings);

// Serves HTTP/1.1 on every connection accepted on `listener` until accepting
// fails for good; a failed accept of one connection does not end serving.
// Connections are dealt to `connection_executors` in turn and each stays on
// the one it got: these must be single-threaded (an io_context run by one
// thread, or a strand). Returns only with an error.
boost::asio::awaitable<cv_common::Error> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<App> service,
                                               std::vector<boost::asio::any_io_executor> connection_executors,
                                               ServerTimeouts timeouts = {});

// serve() with the API's endpoints over `state`.
boost::asio::awaitable<cv_common::Error> serve_listener(boost::asio::ip::tcp::acceptor listener, ApiState state,
                                                        std::vector<boost::asio::any_io_executor> connection_executors);

}  // namespace cv_api
