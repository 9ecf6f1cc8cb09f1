#pragma once

#include "cv_api/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace cv_api {

// Sends the head of `response`, then its events as they come, with a
// keep-alive comment after every `keep_alive` of silence. HTTP/1.1 streams are
// chunked; older clients get a body that ends when the connection closes.
// Nothing here times out: a stream lasts as long as its source and its client.
// Returns whether the connection can carry another request.
boost::asio::awaitable<bool> write_event_stream(boost::asio::ip::tcp::socket& socket, Response response,
                                                std::chrono::steady_clock::duration keep_alive);

}  // namespace cv_api
