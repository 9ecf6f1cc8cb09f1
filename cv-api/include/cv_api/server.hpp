#pragma once

#include "cv_api/app.hpp"

#include "cv_common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace cv_api {

struct ServerTimeouts {
    using Duration = std::chrono::steady_clock::duration;

    // From the accept, or from the end of the previous response, until the
    // request head is complete; this also closes idle keep-alive connections.
    Duration request_head = std::chrono::seconds(30);
    // A request body being read, or a whole response being written, that makes
    // no progress for this long. Event streams are never timed out.
    Duration stall = std::chrono::seconds(30);
    // Silence after which an event stream sends a keep-alive comment.
    Duration event_keep_alive = std::chrono::seconds(15);
};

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
