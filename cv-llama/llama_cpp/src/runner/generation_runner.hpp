#pragma once

#include "chat/output_filter.hpp"
#include "cv_common/error.hpp"
#include "cv_llama/runtime.hpp"
#include "runner/generation_lock.hpp"
#include "runner/scheduler.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace cv_llama::llama_cpp {

// Where a generation's end goes: called once, on the generation thread.
using Finish = std::move_only_function<void(cv_common::Result<Answer>)>;

// Admits one generation to the scheduler, on the generation thread. The
// generation releases its pieces through `emit`, stops once `stop` asks it
// to, and ends by calling `finish`, in a later step of the scheduler (or at
// once, when it cannot start).
using GenerationStart = std::function<void(Emitter emit, std::stop_token stop, Finish finish)>;

// What to do once no generation has run for a while, counted from the end of
// the last one or from the warm-up: `release` runs on the generation thread
// while no generation runs.
struct IdleRelease {
    std::chrono::steady_clock::duration after;
    std::function<void()> release;
};
class IdleTimer;

// How a GenerationRunner runs.
struct RunnerOptions {
    std::size_t sequences = 1;
    // Generations waiting for a sequence beyond this many fail at once with
    // the code `overloaded`.
    std::size_t queue_limit = 64;
    std::optional<IdleRelease> idle = std::nullopt;
    // Runs first on the generation thread, before any generation; the
    // idle wait starts once it has run.
    std::function<void()> warm_up = {};
};

// Runs generations on a thread of their own, as many at once as there are
// sequences, and brings their results back to the asking coroutine. A
// generation waiting for a sequence holds no thread. Each generation is
// admitted to the scheduler between two steps; while any runs, the thread
// steps the scheduler, one step per job, so that arriving generations join
// at the next step.
//
// One thread, not a pool, and every call that computes goes there: llama.cpp's
// CPU backend keeps a team of compute threads for each thread that calls it,
// and once the teams together outnumber the cores, their threads sleep
// between tokens instead of spinning, which costs every token a round of
// wake-ups.
class GenerationRunner {
public:
    explicit GenerationRunner(std::shared_ptr<Scheduler> scheduler, RunnerOptions options = {});
    ~GenerationRunner();
    GenerationRunner(const GenerationRunner&) = delete;
    GenerationRunner& operator=(const GenerationRunner&) = delete;

    // The whole answer. Cancelling the awaiting operation stops the
    // generation at its next step, or keeps it from starting at all.
    boost::asio::awaitable<cv_common::Result<Answer>> complete(GenerationStart generation);
    // Queues the generation and returns at once; the answer arrives piece by
    // piece, a failure as the last item. Dropping the stream stops it like
    // cancelling `complete` does.
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(GenerationStart generation);

    // Generations that left the queue before their turn because nobody waited
    // for them any more.
    std::uint64_t abandoned_before_start() const { return lock_->abandoned_waiters(); }
    // Generations waiting for a sequence now.
    std::size_t waiting() const { return lock_->waiters(); }
    // Generations running now.
    std::size_t running() const { return lock_->holders(); }
    // True while a generation asked for now would be refused as overloaded.
    bool queue_full() const { return lock_->queue_full(); }

private:
    // Waits for a sequence, then starts `generation` on the generation thread.
    // The lock's answer comes on `caller`, the asking coroutine's executor, so
    // that a failure or a caller who leaves is told without waiting for the
    // generation thread, which may be busy with a long step.
    void start(GenerationStart generation, Emitter emit, std::stop_source stop, Finish finish,
               boost::asio::any_io_executor caller);
    // Generation thread: keeps one step job queued while generations run.
    void keep_stepping();
    void run_step();

    // Stopped and joined by the destructor before any member goes, so no job
    // outlives what it uses; destroyed last, after the idle timer that waits
    // on its timer service.
    boost::asio::thread_pool generation_thread_{1};
    boost::asio::any_io_executor generation_executor_;
    std::shared_ptr<GenerationLock> lock_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<IdleTimer> idle_;
    bool stepping_ = false;  // generation thread only
};

}  // namespace cv_llama::llama_cpp
