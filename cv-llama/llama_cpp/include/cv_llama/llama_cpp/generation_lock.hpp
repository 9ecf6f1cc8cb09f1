#pragma once

#include "cv_common/error.hpp"

#include <mutex>

namespace cv_llama::llama_cpp {

// Lets one generation run at a time in the process. A generation that ends by
// an escaping exception may have left llama.cpp in any state, so it poisons
// the lock: every later generation fails at once.
class GenerationLock {
public:
    // Held for the whole of one generation.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend GenerationLock;
        Guard(GenerationLock& owner, std::unique_lock<std::mutex> held);

        GenerationLock* owner_;
        std::unique_lock<std::mutex> held_;
        int exceptions_at_entry_;
    };

    // Blocks while another generation runs.
    cv_common::Result<Guard> acquire();

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace cv_llama::llama_cpp
