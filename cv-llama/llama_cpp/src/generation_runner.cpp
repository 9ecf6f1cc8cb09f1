#include "cv_llama/llama_cpp/generation_runner.hpp"

#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/piece_channel.hpp"
#include "idle_timer.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>

namespace cv_llama::llama_cpp {
namespace {

using Guard = GenerationLock::Guard;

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

// Runs one generation on the generation thread under `guard`.
cv_common::Result<Answer> run_guarded(Guard& guard, const Generation& generation, const Emitter& emit,
                                      std::stop_token stop, const std::shared_ptr<IdleTimer>& idle);

}  // namespace

// Runs `job` on `thread` with `guard` held and resumes the awaiting
// coroutine with its result; cancelling the awaiting operation asks `stop` to
// stop. The guard is let go before the coroutine resumes.
template <class Job>
boost::asio::awaitable<cv_common::Result<Answer>> run_on_thread(boost::asio::any_io_executor thread, Guard guard,
                                                                Job job, std::stop_source stop)
{
    using Result = cv_common::Result<Answer>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        [thread, stop](auto handler, Guard guard, Job job) {
            stop_on_cancellation(handler, stop);
            boost::asio::post(thread, [handler = std::move(handler), guard = std::move(guard),
                                       job = std::move(job)]() mutable {
                Result result = job(guard);
                {
                    Guard released = std::move(guard);
                }
                auto resume_on = boost::asio::get_associated_executor(handler);
                boost::asio::dispatch(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, std::move(guard), std::move(job));
}

GenerationRunner::GenerationRunner(std::optional<IdleRelease> idle, std::function<void()> warm_up)
    : generation_executor_(generation_thread_.get_executor()), lock_(std::make_shared<GenerationLock>())
{
    if (idle) idle_ = std::make_shared<IdleTimer>(generation_executor_, lock_, std::move(*idle));
    // The thread takes jobs in order, so this one comes before any generation.
    boost::asio::post(generation_executor_, [warm_up = std::move(warm_up), idle = idle_] {
        if (warm_up) warm_up();
        if (idle) idle->restart();
    });
}

GenerationRunner::~GenerationRunner() = default;

boost::asio::awaitable<cv_common::Result<Answer>> GenerationRunner::complete(Generation generation) const
{
    // Cancelling the caller asks `stop` to stop, through whichever of the two
    // operations below it is waiting for.
    std::stop_source stop;
    auto guard = co_await lock_->acquire(stop, boost::asio::use_awaitable);
    if (!guard) co_return std::unexpected(guard.error());
    // Cancelled as its turn came: ends here, before a further wait would throw.
    if (stop.stop_requested()) {
        guard->abandon();
        co_return cv_common::fail("generation cancelled");
    }
    auto job = [generation = std::move(generation), stop, idle = idle_](Guard& guard) -> cv_common::Result<Answer> {
        // A whole answer is put together by the generation itself.
        const Emitter collect = [](const AnswerPiece&) -> cv_common::Status { return {}; };
        try {
            return run_guarded(guard, generation, collect, stop.get_token(), idle);
        } catch (...) {
            return cv_common::fail(abnormal_end_text(std::current_exception()));
        }
    };
    co_return co_await run_on_thread(generation_executor_, std::move(*guard), std::move(job), stop);
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> GenerationRunner::stream(Generation generation) const
{
    const auto reader = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<PieceChannel>(reader);
    std::stop_source stop;
    auto job = [generation = std::move(generation), channel, stop,
                idle = idle_](Guard& guard) -> cv_common::Result<Answer> {
        const Emitter send = [&channel](const AnswerPiece& piece) { return emit_generated_text(piece, *channel); };
        try {
            auto answer = run_guarded(guard, generation, send, stop.get_token(), idle);
            // Every piece of a whole answer has been sent already.
            if (answer) {
                channel->set_end(answer->usage, answer->finish_reason);
            } else {
                channel->send(std::unexpected(answer.error()));
            }
        } catch (...) {
            // No error item: the stream just ends after the pieces sent.
            cv_common::log::emit(cv_common::log::Level::error, "cv_llama", abnormal_end_text(std::current_exception()));
        }
        // The end may wait for a slow reader; the next generation need not.
        {
            Guard released = std::move(guard);
        }
        channel->close_sending();
        return Answer{};
    };
    // The turn is awaited holding no thread; when it comes, the generation
    // runs on the generation thread.
    auto start = [job = std::move(job), channel](auto guard) mutable {
        if (!guard) {
            channel->send(std::unexpected(guard.error()));
            channel->close_sending();
            return;
        }
        (void)job(*guard);
    };
    lock_->acquire(stop, boost::asio::bind_executor(generation_executor_, std::move(start)));
    co_return std::make_unique<ChannelPieceStream>(std::move(channel), std::move(stop));
}

namespace {

cv_common::Result<Answer> run_guarded(Guard& guard, const Generation& generation, const Emitter& emit,
                                      std::stop_token stop, const std::shared_ptr<IdleTimer>& idle)
{
    // A generation whose caller left while it waited never starts.
    if (stop.stop_requested()) {
        guard.abandon();
        return cv_common::fail("generation cancelled");
    }
    cv_common::Result<Answer> answer = cv_common::fail("generation cancelled");
    try {
        answer = generation(emit, stop);
    } catch (...) {
        guard.poison();
        throw;
    }
    if (idle) idle->restart();
    return answer;
}

}  // namespace

}  // namespace cv_llama::llama_cpp
