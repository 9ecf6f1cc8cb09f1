#pragma once

#include "cv_llama/llama_cpp/file_stamp.hpp"
#include "cv_llama/llama_cpp/llama_cpp_model_pool.hpp"
#include "pool/occasion.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// A model's place in the pool, shared by its loading and its unloading.
namespace cv_llama::llama_cpp {

inline std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct LlamaCppModelPool::LoadWait {
    Occasion done;
    std::optional<cv_common::Error> failure;  // guarded by the pool's mutex_, set before `done`
};

struct LlamaCppModelPool::Entry {
    ModelSource source;
    std::shared_ptr<LlamaCppRuntime> runtime;  // null while loading
    std::shared_ptr<LoadWait> load;            // while loading
    // The file as it was when the load began.
    std::optional<FileStamp> stamp;
    // Out of the pool: freed when the last lease ends.
    bool retired = false;
    std::uint64_t file_bytes = 0;
    std::size_t leases = 0;
    Clock::time_point last_used = Clock::now();
    std::int64_t last_used_unix = unix_now();

    void touch()
    {
        last_used = Clock::now();
        last_used_unix = unix_now();
    }
};

}  // namespace cv_llama::llama_cpp
