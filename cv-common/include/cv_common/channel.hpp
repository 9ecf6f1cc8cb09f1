#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace cv_common {

// Items from any thread to coroutines that await them. Sending never waits,
// so a thread that serves many readers is never held up by a slow one; what a
// reader has not taken yet waits here.
//
// The channel holds no I/O object between waits: each waiting receive rings
// a doorbell of its own, made on the waiter's executor and gone with the
// wait. So the channel may be dropped last by any thread, after the reader's
// io_context is gone, and a waiting receive is itself the work that keeps
// that io_context running.
template <class T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Any thread. False, and the item dropped, once the reader is gone or the
    // channel is closed.
    bool send(T item)
    {
        return push(std::move(item), [](T&, T&) { return false; });
    }
    // Any thread. As send, but `merge(last, item)` may fold the item into the
    // last one still queued, under the channel's lock; true when it did.
    template <class Merge>
    bool send(T item, Merge merge)
    {
        return push(std::move(item), merge);
    }

    // Any thread. Nothing follows: once the queue is drained, every receive,
    // waiting or to come, gets nothing.
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ring_all();
    }

    // Reader: nobody reads any more. Queued items go, later sends fail.
    void disconnect_reader()
    {
        std::lock_guard lock(mutex_);
        reader_gone_ = true;
        queue_.clear();
    }

    // The next item, or nothing once the channel is closed and drained. Any
    // number of coroutines may wait at once, each on its own executor. A
    // cancelled call throws operation_aborted and leaves every item queued.
    boost::asio::awaitable<std::optional<T>> receive()
    {
        Doorbell doorbell(co_await boost::asio::this_coro::executor, 1);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    std::optional<T> item(std::move(queue_.front()));
                    queue_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
                waiting_.push_back(&doorbell);
            }
            const Waiting waiting{*this, doorbell};
            // The doorbell is never closed: its only failure is a cancelled wait.
            auto [error] = co_await doorbell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            // Raced against a timer, the ring can come in the same turn as the
            // timer that cancels this call; the caller then throws away what
            // this returns, so the item must stay queued for the next call.
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (error || state.cancelled() != boost::asio::cancellation_type::none)
                throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

private:
    // Rung after every change a waiter looks for; one ring stands for any
    // number of them.
    using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Takes a waiting receive's doorbell off the list, however its wait ends.
    struct Waiting {
        Channel& channel;
        Doorbell& doorbell;
        ~Waiting()
        {
            std::lock_guard lock(channel.mutex_);
            std::erase(channel.waiting_, &doorbell);
        }
    };

    template <class Merge>
    bool push(T item, Merge merge)
    {
        std::lock_guard lock(mutex_);
        if (reader_gone_ || closed_) return false;
        if (queue_.empty() || !merge(queue_.back(), item)) queue_.push_back(std::move(item));
        ring_all();
        return true;
    }

    // Under mutex_. A ring posts the waiter's completion, never runs it here.
    void ring_all()
    {
        for (Doorbell* doorbell : waiting_) (void)doorbell->try_send(boost::system::error_code{});
    }

    std::mutex mutex_;
    std::deque<T> queue_;             // guarded by mutex_
    std::vector<Doorbell*> waiting_;  // guarded by mutex_
    bool closed_ = false;             // guarded by mutex_
    bool reader_gone_ = false;        // guarded by mutex_
};

}  // namespace cv_common
