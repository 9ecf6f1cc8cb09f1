/*
 * Runs the idle release once no generation has ended for a set time. restart, run after each
 * generation, counts it and moves the deadline; a watcher thread sleeps until that deadline and
 * posts release_if_idle to the generation thread, which releases only when the lock reports no
 * holders and the count has not moved since the post.
 */
#include "idle_timer.hpp"

#include <boost/asio/post.hpp>

namespace cv_llama::llama_cpp {

IdleTimer::IdleTimer(boost::asio::any_io_executor generation_thread, std::shared_ptr<GenerationLock> lock,
                     IdleRelease idle)
    : generation_thread_(std::move(generation_thread)),
      lock_(std::move(lock)),
      idle_(std::move(idle)),
      watcher_([this] { watch(); })
{
}

IdleTimer::~IdleTimer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    watcher_.join();
}

void IdleTimer::restart()
{
    // Zero or less means release right away, but only if no generation holds the lock at that
    // moment.
    if (idle_.after <= std::chrono::steady_clock::duration::zero()) {
        if (lock_->holders() == 0) idle_.release();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++generations_;
        deadline_ = std::chrono::steady_clock::now() + idle_.after;
    }
    changed_.notify_one();
}

void IdleTimer::watch()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!deadline_) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= *deadline_) {
            // Reached only on a real timeout at the current deadline; a notify from restart or the
            // destructor loops back to wait on the new deadline or to exit.
            deadline_.reset();
            // Nothing to release while the last owner is letting go.
            if (auto self = weak_from_this().lock())
                boost::asio::post(generation_thread_,
                                  [self = std::move(self), seen = generations_] { self->release_if_idle(seen); });
        }
    }
}

void IdleTimer::release_if_idle(std::uint64_t seen)
{
    // A generation that runs ends later and starts the wait again.
    if (lock_->holders() > 0) return;
    {
        // A generation that ran meanwhile has started the wait again.
        std::lock_guard lock(mutex_);
        if (generations_ != seen) return;
    }
    idle_.release();
}

}  // namespace cv_llama::llama_cpp
