#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace cv_daemon {

// The whole startup, from the data folders to serving. Returns the process's
// exit status: serving only returns with an error.
boost::asio::awaitable<int> run_daemon(int argc, const char* const* argv, boost::asio::thread_pool& blocking_pool);

}  // namespace cv_daemon
