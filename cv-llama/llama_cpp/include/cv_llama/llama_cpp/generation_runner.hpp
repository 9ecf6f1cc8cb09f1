#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/llama_cpp/generation_lock.hpp"
#include "cv_llama/llama_cpp/output_filter.hpp"
#include "cv_llama/runtime.hpp"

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

// Starts one generation on the generation thread. It releases its pieces
// through `emit`, stops once `stop` asks it to, and ends by calling `finish`,
// at once or in a later step of the runner's step loop.
using Generation = std::function<void(Emitter emit, std::stop_token stop, Finish finish)>;

// The generations that advance together, one step at a time, on the
// generation thread.
class StepLoop {
public:
    virtual ~StepLoop() = default;
    // Advances every running generation by one step; false once none runs.
    virtual bool step() = 0;
    // After `step` threw: ends every running generation with `error`.
    virtual void fail_all(const cv_common::Error& error) = 0;
};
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
    // None: every generation ends within its start.
    std::shared_ptr<StepLoop> steps = {};
    std::optional<IdleRelease> idle = std::nullopt;
    // Runs first on the generation thread, before any generation; the
    // idle wait starts once it has run.
    std::function<void()> warm_up = {};
};

// Runs generations on a thread of their own, as many at once as there are
// sequences, and brings their results back to the asking coroutine. A
// generation waiting for a sequence holds no thread. While any generation
// runs, the thread runs the step loop, one step per job, so that arriving
// generations start between two steps.
//
// One thread, not a pool, and every call that computes goes there: llama.cpp's
// CPU backend keeps a team of compute threads for each thread that calls it,
// and once the teams together outnumber the cores, their threads sleep
// between tokens instead of spinning, which costs every token a round of
// wake-ups.
class GenerationRunner {
public:
    using Options = RunnerOptions;

    explicit GenerationRunner(Options options = {});
    ~GenerationRunner();
    GenerationRunner(const GenerationRunner&) = delete;
    GenerationRunner& operator=(const GenerationRunner&) = delete;

    // The whole answer. Cancelling the awaiting operation stops the
    // generation at its next step, or keeps it from starting at all.
    boost::asio::awaitable<cv_common::Result<Answer>> complete(Generation generation);
    // Queues the generation and returns at once; the answer arrives piece by
    // piece, a failure as the last item. Dropping the stream stops it like
    // cancelling `complete` does.
    boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(Generation generation);

    // Runs `job` on the generation thread between two steps, in its turn
    // among the generations and holding a sequence while it runs.
    // Cancelling the awaiting operation keeps it from starting (failing with
    // "generation cancelled") or asks it to stop through the token.
    boost::asio::awaitable<cv_common::Status> run(std::function<void(std::stop_token)> job);

    // Generations that left the queue before their turn because nobody waited
    // for them any more.
    std::uint64_t abandoned_before_start() const { return lock_->abandoned_waiters(); }
    // Generations waiting for a sequence now.
    std::size_t waiting() const { return lock_->waiters(); }
    // Generations running now.
    std::size_t running() const { return lock_->holders(); }

private:
    // Waits for a sequence, then starts `generation` on the generation thread.
    void start(Generation generation, Emitter emit, std::stop_source stop, Finish finish);
    // Generation thread: keeps one step job queued while generations run.
    void keep_stepping();
    void run_step();

    // Joined first on destruction, so no job outlives what it uses.
    boost::asio::thread_pool generation_thread_{1};
    boost::asio::any_io_executor generation_executor_;
    std::shared_ptr<GenerationLock> lock_;
    std::shared_ptr<StepLoop> steps_;
    std::shared_ptr<IdleTimer> idle_;
    bool stepping_ = false;  // generation thread only
};
}  // namespace cv_llama::llama_cpp
