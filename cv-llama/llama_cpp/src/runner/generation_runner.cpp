/*
 * Runs generations on a dedicated executor, each only after it holds a sequence from a shared
 * GenerationLock. start acquires the lock on the caller's executor, then posts the generation's
 * start to the generation executor and schedules scheduler steps there, which repeat while step
 * reports more work. Each started generation ends through a shared Ending, which releases the
 * sequence, restarts the idle timer and calls finish once. complete and stream adapt start to an
 * awaitable whole answer and to a piece channel. An exception from a generation or from a step
 * poisons the lock.
 */
#include "runner/generation_runner.hpp"

#include "cv_common/log.hpp"
#include "runner/idle_timer.hpp"
#include "runner/piece_channel.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace cv_llama::llama_cpp {
namespace {

using Guard = GenerationLock::Guard;

// Turns a caught exception into an error message, keeping what() for standard exceptions.
std::string abnormal_end_text(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string("generation worker ended abnormally: ") + error.what();
    } catch (...) {
        return "generation worker ended abnormally";
    }
}

}  // namespace

GenerationRunner::GenerationRunner(std::shared_ptr<Scheduler> scheduler, RunnerOptions options)
    : generation_executor_(generation_thread_.get_executor()),
      lock_(std::make_shared<GenerationLock>(std::max<std::size_t>(options.sequences, 1), options.queue_limit)),
      scheduler_(std::move(scheduler))
{
    if (options.idle) idle_ = std::make_shared<IdleTimer>(generation_executor_, lock_, std::move(*options.idle));
    // The thread takes jobs in order, so this one comes before any generation.
    boost::asio::post(generation_executor_, [warm_up = std::move(options.warm_up), idle = idle_] {
        if (warm_up) warm_up();
        if (idle) idle->restart();
    });
}

GenerationRunner::~GenerationRunner()
{
    generation_thread_.stop();
    generation_thread_.join();
    // The timer goes before the thread pool whose timer service it uses.
    idle_.reset();
}

namespace {

// A started generation's end, once: gives the sequence back, restarts the
// idle wait, then tells the caller.
struct Ending {
    std::optional<Guard> guard;
    std::shared_ptr<IdleTimer> idle;
    Finish finish;

    void operator()(cv_common::Result<Answer> answer)
    {
        // finish is emptied on the first call, so any later call does nothing; e.g. a generation
        // that reported its end and then threw is finished only once.
        if (!finish) return;
        // The sequence goes back before the caller hears of the end, so the next waiter can be
        // granted first.
        guard.reset();
        if (idle) idle->restart();
        std::exchange(finish, nullptr)(std::move(answer));
    }
};

}  // namespace

void GenerationRunner::start(GenerationStart generation, Emitter emit, std::stop_source stop, Finish finish,
                             boost::asio::any_io_executor caller)
{
    auto begin = [this, generation = std::move(generation), emit = std::move(emit),
                  stop](std::shared_ptr<Ending> ending) mutable {
        // A generation whose caller left as its turn came never starts.
        if (stop.stop_requested()) {
            // Counts the waiter as abandoned; the guard itself is released by the Ending call
            // below.
            ending->guard->abandon();
            return (*ending)(cv_common::fail("generation cancelled"));
        }
        try {
            generation(std::move(emit), stop.get_token(),
                       [ending](cv_common::Result<Answer> answer) { (*ending)(std::move(answer)); });
        } catch (...) {
            // What the generation left in llama.cpp is unknown.
            lock_->poison();
            (*ending)(cv_common::fail(abnormal_end_text(std::current_exception())));
        }
        // Makes sure a scheduler step is queued after this start, unless one is queued already.
        keep_stepping();
    };
    auto granted = [this, begin = std::move(begin),
                    finish = std::move(finish)](cv_common::Result<Guard> guard) mutable {
        // A refused or cancelled wait never reaches the generation executor; finish gets the
        // lock's error directly on the caller's executor.
        if (!guard) return finish(std::unexpected(guard.error()));
        auto ending = std::make_shared<Ending>(std::move(*guard), idle_, std::move(finish));
        boost::asio::post(generation_executor_, [begin = std::move(begin), ending = std::move(ending)]() mutable {
            begin(std::move(ending));
        });
    };
    // bind_executor makes the lock complete on caller, so granted runs there and then posts begin
    // to the generation executor.
    lock_->acquire(stop, boost::asio::bind_executor(std::move(caller), std::move(granted)));
}

void GenerationRunner::keep_stepping()
{
    // stepping_ is set and cleared only in jobs on generation_executor_; while it is set a step is
    // already posted, so a new start does not post a second one.
    if (stepping_) return;
    stepping_ = true;
    boost::asio::post(generation_executor_, [this] { run_step(); });
}

void GenerationRunner::run_step()
{
    bool more = false;
    try {
        more = scheduler_->step();
    } catch (...) {
        lock_->poison();
        // The lock is poisoned before fail_all, so waiters queued meanwhile fail instead of
        // starting on a scheduler in an unknown state.
        scheduler_->fail_all(cv_common::Error(abnormal_end_text(std::current_exception())));
    }
    // Cleared before re-posting, because keep_stepping does nothing while it is set.
    stepping_ = false;
    // Posted behind whatever arrived meanwhile, which thus joins the next step.
    if (more) keep_stepping();
}

boost::asio::awaitable<cv_common::Result<Answer>> GenerationRunner::complete(GenerationStart generation)
{
    using Result = cv_common::Result<Answer>;
    // Cancelling the caller asks `stop` to stop, whether the generation waits
    // for its turn or runs.
    std::stop_source stop;
    // The handler lives in finish, which dispatches to the awaiting coroutine's executor, so the
    // answer resumes the caller even when finish is called on the generation executor.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        [this, stop](auto handler, GenerationStart generation) {
            stop_on_cancellation(handler, stop);
            auto caller = boost::asio::get_associated_executor(handler);
            Finish finish = [handler = std::move(handler), caller](Result answer) mutable {
                boost::asio::dispatch(caller, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                    std::move(handler)(std::move(answer));
                });
            };
            // A whole answer is put together by the generation itself.
            const Emitter collect = [](const AnswerPiece&) -> cv_common::Status { return {}; };
            start(std::move(generation), collect, stop, std::move(finish), std::move(caller));
        },
        boost::asio::use_awaitable, std::move(generation));
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> GenerationRunner::stream(GenerationStart generation)
{
    auto caller = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<PieceChannel>();
    std::stop_source stop;
    // Each piece is pushed to the channel as it is generated.
    const Emitter send = [channel](const AnswerPiece& piece) { return emit_generated_text(piece, *channel); };
    Finish finish = [channel](cv_common::Result<Answer> answer) {
        // Every piece of a whole answer has been sent already.
        if (answer) {
            channel->set_end(answer->usage, answer->finish_reason);
        } else {
            channel->send(std::unexpected(answer.error()));
        }
        // Closing the sending side after the end or the error lets the reader see that the stream
        // is done.
        channel->close_sending();
    };
    start(std::move(generation), send, stop, std::move(finish), std::move(caller));
    // The stream keeps the stop source, whose stop state is shared with the copy that was given to
    // start.
    co_return std::make_unique<ChannelPieceStream>(std::move(channel), std::move(stop));
}

}  // namespace cv_llama::llama_cpp
