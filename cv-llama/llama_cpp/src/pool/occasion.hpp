#pragma once

#include "cv_common/channel.hpp"

#include <boost/system/system_error.hpp>

#include <variant>

namespace cv_llama::llama_cpp {

// Something that happens once, awaited by any number of coroutines on any
// threads, each of which may be cancelled on its own without holding a thread:
// a channel that carries nothing and is only ever closed.
class Occasion {
public:
    // Safe from any thread, any number of times.
    void happen() { channel_.close(); }

    // True once it has happened; false when the wait was cancelled first.
    boost::asio::awaitable<bool> wait()
    {
        try {
            co_await channel_.receive();
        } catch (const boost::system::system_error&) {
            co_return false;
        }
        co_return true;
    }

private:
    cv_common::Channel<std::monostate> channel_;
};

}  // namespace cv_llama::llama_cpp
