#include "runner/idle_timer.hpp"

namespace cv_llama::llama_cpp {

IdleTimer::IdleTimer(boost::asio::any_io_executor generation_thread, std::shared_ptr<GenerationLock> lock,
                     IdleRelease idle)
    : lock_(std::move(lock)), idle_(std::move(idle)), timer_(std::move(generation_thread))
{
}

void IdleTimer::restart()
{
    if (idle_.after <= std::chrono::steady_clock::duration::zero()) {
        if (lock_->holders() == 0) idle_.release();
        return;
    }
    const std::uint64_t seen = ++restarts_;
    // Setting the expiry cancels the wait before; the timer goes with its owner.
    timer_.expires_after(idle_.after);
    timer_.async_wait([weak = weak_from_this(), seen](boost::system::error_code error) {
        if (error) return;
        if (const auto self = weak.lock()) self->release_if_idle(seen);
    });
}

void IdleTimer::release_if_idle(std::uint64_t seen)
{
    // A generation that runs ends later and starts the wait again, and one
    // that ended after the timer fired has started it again already.
    if (lock_->holders() > 0 || restarts_ != seen) return;
    idle_.release();
}

}  // namespace cv_llama::llama_cpp
