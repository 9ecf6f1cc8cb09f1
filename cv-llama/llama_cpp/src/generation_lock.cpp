/*
 * Hands out a Guard that holds the generation mutex while it lives; if it dies while an exception
 * thrown after its creation is unwinding, it poisons the lock, and acquire fails for as long as
 * poisoned_ stays set.
 */
#include "cv_llama/llama_cpp/generation_lock.hpp"

#include <exception>

namespace cv_llama::llama_cpp {

GenerationLock::Guard::Guard(GenerationLock& owner, std::unique_lock<std::mutex> held)
    : owner_(&owner), held_(std::move(held)), exceptions_at_entry_(std::uncaught_exceptions())
{
}

GenerationLock::Guard::~Guard()
{
    if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

cv_common::Result<GenerationLock::Guard> GenerationLock::acquire()
{
    std::unique_lock held(mutex_);
    if (poisoned_) return cv_common::fail("llama.cpp generation lock poisoned");
    return Guard(*this, std::move(held));
}

}  // namespace cv_llama::llama_cpp
