/*
 * Implements a counting lock over a fixed number of sequences with a bounded first-in-first-out
 * queue of waiters, all its state guarded by mutex_. enqueue grants a free sequence at once only
 * when nobody is queued; otherwise it queues the waiter and ties it to the stop source, so that a
 * stop removes it through abandon. Destroying a Guard calls release, which passes its sequence
 * straight to the oldest waiter or frees it. poison fails every queued waiter and makes later
 * enqueues fail; waiters are resumed outside the mutex.
 */
#include "runner/generation_lock.hpp"

#include "cv_common/log.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {

GenerationLock::Guard::~Guard()
{
    // A moved-from guard has no owner, so each sequence is released once.
    if (owner_) owner_->release();
}

void GenerationLock::Guard::abandon() const
{
    // Only counts and logs; the sequence is still released when the guard is destroyed.
    if (owner_) owner_->count_abandoned();
}

void GenerationLock::count_abandoned()
{
    {
        std::lock_guard lock(mutex_);
        ++abandoned_;
    }
    cv_common::log::emit(cv_common::log::Level::info, "cv_llama", "queued generation abandoned before it started");
}

void GenerationLock::enqueue(std::shared_ptr<Waiter> waiter, const std::stop_source& stop)
{
    std::optional<cv_common::Result<Guard>> now;
    {
        std::lock_guard lock(mutex_);
        if (poisoned_) {
            now.emplace(cv_common::fail("llama.cpp generation lock poisoned"));
        } else if (held_ < sequences_ && queue_.empty() && !stop.stop_requested()) {
            ++held_;
            now.emplace(Guard(shared_from_this()));
        } else if (queue_.size() >= queue_limit_) {
            now.emplace(
                cv_common::fail(cv_common::Error(std::string(overloaded_text)).with_code(std::string(overloaded))));
        } else {
            queue_.push_back(waiter);
        }
    }
    if (now) {
        waiter->resume(std::move(*now));
        return;
    }
    // Registered outside the mutex: a stop already requested runs the callback
    // here and now.
    waiter->on_stop.emplace(stop.get_token(), [self = shared_from_this(), weak = std::weak_ptr(waiter)] {
        if (auto waiter = weak.lock()) self->abandon(waiter);
    });
}

void GenerationLock::abandon(const std::shared_ptr<Waiter>& waiter)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(queue_, waiter);
        if (found == queue_.end()) return;  // its turn has come already
        queue_.erase(found);
    }
    count_abandoned();
    waiter->resume(cv_common::fail("generation cancelled"));
}

void GenerationLock::release()
{
    std::deque<std::shared_ptr<Waiter>> woken;
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        // When poisoned, the sequence is freed and any waiter still queued is failed.
        if (poisoned_) {
            --held_;
            woken.swap(queue_);
        } else if (!queue_.empty()) {
            // The sequence passes directly to the next waiter, so held_ does not change.
            next = std::move(queue_.front());
            queue_.pop_front();
        } else {
            --held_;
        }
    }
    // Resumed outside the mutex, which a stop callback running meanwhile takes.
    for (const auto& waiter : woken) waiter->resume(cv_common::fail("llama.cpp generation lock poisoned"));
    if (next) next->resume(Guard(shared_from_this()));
}

std::uint64_t GenerationLock::abandoned_waiters() const
{
    std::lock_guard lock(mutex_);
    return abandoned_;
}

std::size_t GenerationLock::waiters() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool GenerationLock::queue_full() const
{
    std::lock_guard lock(mutex_);
    return held_ >= sequences_ && queue_.size() >= queue_limit_;
}

std::size_t GenerationLock::holders() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

void GenerationLock::poison()
{
    std::deque<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
        woken.swap(queue_);
    }
    for (const auto& waiter : woken) waiter->resume(cv_common::fail("llama.cpp generation lock poisoned"));
}

}  // namespace cv_llama::llama_cpp
