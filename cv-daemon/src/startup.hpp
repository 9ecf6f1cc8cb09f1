#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vector>

namespace cv_daemon {

// The whole startup, from the data folders to serving connections on
// `io_executors`. Returns the process's exit status: serving only returns with
// an error.
boost::asio::awaitable<int> run_daemon(int argc, const char* const* argv,
                                       std::vector<boost::asio::any_io_executor> io_executors,
                                       boost::asio::thread_pool& blocking_pool);

}  // namespace cv_daemon
