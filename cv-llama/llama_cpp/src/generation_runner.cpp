#include "cv_llama/llama_cpp/generation_runner.hpp"

#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/piece_channel.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace

// Frees what generations keep once none has run for a while. Restarted at the
// end of every generation; a thread of its own waits out the idle time, then
// the release takes the generation lock like any generation.
class IdleTimer : public std::enable_shared_from_this<IdleTimer> {
public:
    IdleTimer(boost::asio::any_io_executor generation_thread, std::shared_ptr<GenerationLock> lock, IdleRelease idle)
        : generation_thread_(std::move(generation_thread)),
          lock_(std::move(lock)),
          idle_(std::move(idle)),
          watcher_([this] { watch(); })
    {
    }

    ~IdleTimer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        watcher_.join();
    }

    // Under the generation lock, or on the generation thread before any generation.
    void restart()
    {
        if (idle_.after <= std::chrono::steady_clock::duration::zero()) {
            idle_.release();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++generations_;
            deadline_ = std::chrono::steady_clock::now() + idle_.after;
        }
        changed_.notify_one();
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!deadline_) {
                changed_.wait(lock);
            } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
                       std::chrono::steady_clock::now() >= *deadline_) {
                deadline_.reset();
                // Nothing to release while the last owner is letting go.
                if (auto self = weak_from_this().lock())
                    boost::asio::co_spawn(generation_thread_, release_if_idle(std::move(self), generations_),
                                          boost::asio::detached);
            }
        }
    }

    static boost::asio::awaitable<void> release_if_idle(std::shared_ptr<IdleTimer> self, std::uint64_t seen)
    {
        auto guard = co_await self->lock_->acquire(std::stop_source(), boost::asio::use_awaitable);
        if (!guard) co_return;
        // A generation that ran meanwhile has started the wait again.
        std::unique_lock lock(self->mutex_);
        if (self->generations_ != seen) co_return;
        lock.unlock();
        self->idle_.release();
    }

    boost::asio::any_io_executor generation_thread_;
    std::shared_ptr<GenerationLock> lock_;
    IdleRelease idle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mutex_
    std::uint64_t generations_ = 0;                                   // guarded by mutex_
    bool stopping_ = false;                                           // guarded by mutex_
    std::thread watcher_;
};

namespace {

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
                { Guard released = std::move(guard); }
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
        const Emitter collect = [](std::string_view piece, std::string& output) -> cv_common::Status {
            emit_generated_text(piece, output);
            return {};
        };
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
    auto job = [generation = std::move(generation), channel, stop, idle = idle_](Guard& guard) -> cv_common::Result<Answer> {
        const Emitter send = [&channel](std::string_view piece, std::string& output) {
            return emit_generated_text(piece, output, *channel);
        };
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
        { Guard released = std::move(guard); }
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
