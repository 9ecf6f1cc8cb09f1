#pragma once

#include "cv_common/error.hpp"
#include "cv_config/engine_config.hpp"
#include "cv_config/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <vector>

namespace cv_daemon {

// The second phase of startup: binds the listener on `port` (0: any free
// port, which then stands in the startup line and the status answer but is
// not saved), chooses the model and records the choice, loads it, then serves
// connections on `io_executors` until serving fails. Returns only with an
// error.
boost::asio::awaitable<cv_common::Error> serve_daemon(cv_config::EngineConfig config, std::uint16_t port,
                                                      cv_config::Settings settings,
                                                      std::vector<boost::asio::any_io_executor> io_executors,
                                                      boost::asio::thread_pool& blocking_pool);

}  // namespace cv_daemon
