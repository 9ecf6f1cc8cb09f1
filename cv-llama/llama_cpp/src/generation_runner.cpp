#include "cv_llama/llama_cpp/generation_runner.hpp"

#include "cv_common/blocking.hpp"
#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/piece_channel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>

namespace cv_llama::llama_cpp {
namespace {

cv_common::Result<std::string> run_locked(GenerationLock& lock, const Generation& generation, const Emitter& emit)
{
    auto guard = lock.acquire();
    if (!guard) return std::unexpected(guard.error());
    return generation(emit);
}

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

GenerationRunner::GenerationRunner(boost::asio::any_io_executor blocking_pool)
    : blocking_pool_(std::move(blocking_pool)), lock_(std::make_shared<GenerationLock>())
{
}

boost::asio::awaitable<cv_common::Result<std::string>> GenerationRunner::complete(Generation generation) const
{
    // The abnormal end is caught on the worker: no exception has to cross
    // back into the coroutine.
    auto work = [lock = lock_, generation = std::move(generation)]() -> cv_common::Result<std::string> {
        const Emitter collect = [](std::string_view piece, std::string& output) -> cv_common::Status {
            emit_generated_text(piece, output);
            return {};
        };
        try {
            return run_locked(*lock, generation, collect);
        } catch (...) {
            return cv_common::fail(abnormal_end_text(std::current_exception()));
        }
    };
    co_return co_await cv_common::run_blocking(blocking_pool_, std::move(work));
}

boost::asio::awaitable<std::unique_ptr<PieceStream>> GenerationRunner::stream(Generation generation) const
{
    auto channel = std::make_shared<PieceChannel>(co_await boost::asio::this_coro::executor);
    boost::asio::post(blocking_pool_, [lock = lock_, generation = std::move(generation), channel] {
        const Emitter send = [&channel](std::string_view piece, std::string& output) {
            return emit_generated_text(piece, output, *channel);
        };
        try {
            auto answer = run_locked(*lock, generation, send);
            // Every piece of a whole answer has been sent already.
            if (!answer) channel->send(std::unexpected(answer.error()));
        } catch (...) {
            // No error item: the stream just ends after the pieces sent.
            cv_common::log::emit(cv_common::log::Level::error, "cv_llama", abnormal_end_text(std::current_exception()));
        }
        channel->close_sending();
    });
    co_return std::make_unique<ChannelPieceStream>(std::move(channel));
}

}  // namespace cv_llama::llama_cpp
