#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/llama_cpp/generation_lock.hpp"
#include "cv_llama/llama_cpp/output_filter.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace cv_llama::llama_cpp {

// One generation: produces the whole answer, releasing its pieces through
// the emitter as it goes, and ends early once `stop` asks it to.
using Generation = std::function<cv_common::Result<Answer>(const Emitter& emit, std::stop_token stop)>;

// What to do once no generation has run for a while, counted from the end of
// the last one or from the warm-up: `release` runs on the generation thread
// under the generation lock.
struct IdleRelease {
    std::chrono::steady_clock::duration after;
    std::function<void()> release;
};

class IdleTimer;

// Runs generations one at a time under the generation lock, on a thread of
// its own, and brings their results back to the asking coroutine. A
// generation waiting for its turn holds no thread.
//
// One thread, not a pool, and every call that computes goes there: llama.cpp's
// CPU backend keeps a team of compute threads for each thread that calls it,
// and once the teams together outnumber the cores, their threads sleep
// between tokens instead of spinning, which costs every token a round of
// wake-ups.
class GenerationRunner {
public:
    // `warm_up` runs first on the generation thread, before any generation;
    // the idle wait starts once it has run.
    explicit GenerationRunner(std::optional<IdleRelease> idle = std::nullopt, std::function<void()> warm_up = {});
    ~GenerationRunner();
    GenerationRunner(const GenerationRunner&) = delete;
    GenerationRunner& operator=(const GenerationRunner&) = delete;

    // The whole answer. Cancelling the awaiting operation stops the
    // generation at its next token, or keeps it from starting at all.
    boost::asio::awaitable<cv_common::Result<Answer>> complete(Generation generation) const;
    // Queues the generation and returns at once; the answer arrives piece by
    // piece, a failure as the last item. Dropping the stream stops it like
    // cancelling `complete` does.
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(Generation generation) const;

    // Runs `job` on the generation thread in its turn among the generations.
    // Cancelling the awaiting operation keeps it from starting (failing with
    // "generation cancelled") or asks it to stop through the token.
    boost::asio::awaitable<cv_common::Status> run(std::function<void(std::stop_token)> job) const;

    // Generations that left the queue before their turn because nobody waited
    // for them any more.
    std::uint64_t abandoned_before_start() const { return lock_->abandoned_waiters(); }
    // Generations waiting for their turn now.
    std::size_t waiting() const { return lock_->waiters(); }

private:
    // Outlives the idle timer, which posts to it.
    boost::asio::thread_pool generation_thread_{1};
    boost::asio::any_io_executor generation_executor_;
    std::shared_ptr<GenerationLock> lock_;
    std::shared_ptr<IdleTimer> idle_;
};

}  // namespace cv_llama::llama_cpp
