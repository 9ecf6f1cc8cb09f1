#pragma once

#include "app.hpp"
#include "cv_api/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace cv_api {

// Serves the requests of one connection, one after the other, until either
// side closes it, on the socket's executor, which must be single-threaded.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<App> service,
                                              ServerTimeouts timeouts);

}  // namespace cv_api
