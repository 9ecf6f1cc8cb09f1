#pragma once

#include "cv_common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace cv_daemon {

// A listening socket on "{host}:{port}": a literal address is used as it is,
// a name is resolved and its addresses are tried in order. Address reuse is
// on and the backlog holds 128 connections. Fails with "failed to bind daemon
// server to {host}:{port}", caused by the last attempt's error.
boost::asio::awaitable<cv_common::Result<boost::asio::ip::tcp::acceptor>> bind_listener(const std::string& host,
                                                                                        std::uint16_t port);

// Serving holds a descriptor per connection: the soft limit on open files is
// raised to the hard limit so that many idle clients cannot use them up.
void raise_open_file_limit();

}  // namespace cv_daemon
