#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv_llama::llama_cpp {

// Something that happens once, awaited by any number of coroutines on any
// threads, each of which may be cancelled on its own without holding a thread.
class Occasion {
public:
    explicit Occasion(boost::asio::any_io_executor executor) : channel_(std::move(executor), 0) {}

    // Safe from any thread, any number of times.
    void happen() { channel_.close(); }

    // True once it has happened; false when the wait was cancelled first.
    boost::asio::awaitable<bool> wait()
    {
        auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return error == boost::asio::experimental::error::channel_closed;
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace cv_llama::llama_cpp
