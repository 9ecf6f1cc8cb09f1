#pragma once

#include "http/connection_watchdog.hpp"

#include "cv_api/server.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace cv_api {

// Sends the head of `response`, then its events as they come, with a
// keep-alive comment after every `timeouts.event_keep_alive` of silence.
// HTTP/1.1 streams are chunked; older clients get a body that ends when the
// connection closes. A stream lasts as long as its source and its client; a
// write that makes no progress for `timeouts.stall` (a client that stopped
// reading) has the watchdog close the connection, which ends the stream and
// drops its source. Returns whether the connection can carry another request.
boost::asio::awaitable<bool> write_event_stream(boost::asio::ip::tcp::socket& socket, ConnectionWatchdog& watchdog,
                                                Response response, ServerTimeouts timeouts);

}  // namespace cv_api
