#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace cv_llama::llama_cpp {

// Lets as many generations run at once as there are sequences to run them
// in. Waiting generations queue in arrival order without holding a thread, up
// to a limit past which they fail at once with the code "overloaded". A
// generation that ends by an escaping exception may have left llama.cpp in any
// state, so it poisons the lock: every later generation fails at once.
class GenerationLock : public std::enable_shared_from_this<GenerationLock> {
public:
    explicit GenerationLock(std::size_t sequences = 1, std::size_t queue_limit = 64)
        : sequences_(sequences), queue_limit_(queue_limit)
    {
    }

    // Held for the whole of one generation, as its sequence; letting go hands
    // the sequence to the next waiter.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::move(other.owner_)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        // The generation's caller left before it started; it will not run.
        void abandon() const;

    private:
        friend GenerationLock;
        explicit Guard(std::shared_ptr<GenerationLock> owner) : owner_(std::move(owner)) {}

        std::shared_ptr<GenerationLock> owner_;
    };

    // Waits for the lock. Once `stop` is asked to stop (or the awaiting
    // operation is cancelled, which asks it), a waiter leaves the queue at once
    // and fails with "generation cancelled": its generation never starts. Fails
    // with "llama.cpp generation lock poisoned" after an abnormal end, and
    // with `overloaded_text` (coded `overloaded`) when the queue is full.
    // Completes with a cv_common::Result<Guard> on the handler's executor.
    template <class CompletionToken>
    auto acquire(std::stop_source stop, CompletionToken&& token);

    // Waiters that left the queue before their turn.
    std::uint64_t abandoned_waiters() const;
    // Waiters in the queue now.
    std::size_t waiters() const;
    // Guards held now: the generations running.
    std::size_t holders() const;
    // True while a waiter arriving now would be refused.
    bool queue_full() const;
    // Something ended abnormally outside any one guard.
    void poison();

private:
    struct Waiter {
        std::move_only_function<void(cv_common::Result<Guard>)> resume;
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
    };

    void enqueue(std::shared_ptr<Waiter> waiter, const std::stop_source& stop);
    void abandon(const std::shared_ptr<Waiter>& waiter);
    void count_abandoned();
    void release();

    mutable std::mutex mutex_;
    const std::size_t sequences_;
    const std::size_t queue_limit_;
    std::size_t held_ = 0;                       // guarded by mutex_
    bool poisoned_ = false;                      // guarded by mutex_
    std::uint64_t abandoned_ = 0;                // guarded by mutex_
    std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mutex_
};

// Lets cancelling the operation whose completion handler is `handler` ask
// `stop` to stop.
template <class Handler>
void stop_on_cancellation(Handler& handler, std::stop_source stop)
{
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) mutable { stop.request_stop(); });
}

template <class CompletionToken>
auto GenerationLock::acquire(std::stop_source stop, CompletionToken&& token)
{
    using Result = cv_common::Result<Guard>;
    return boost::asio::async_initiate<CompletionToken, void(Result)>(
        [self = shared_from_this()](auto handler, std::stop_source stop) {
            stop_on_cancellation(handler, stop);
            auto waiter = std::make_shared<Waiter>();
            waiter->resume = [handler = std::move(handler)](Result result) mutable {
                auto executor = boost::asio::get_associated_executor(handler);
                boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            };
            self->enqueue(std::move(waiter), stop);
        },
        token, std::move(stop));
}

}  // namespace cv_llama::llama_cpp
