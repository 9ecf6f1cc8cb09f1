#include "cv_llama/llama_cpp/generation_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using boost::asio::awaitable;

// A generation that releases `count` numbered pieces and records how far it got.
struct ScriptedGeneration {
    int count;
    std::atomic<int>* attempts;
    std::atomic<int>* released;
    std::promise<std::string>* outcome;  // the generation's error, or "" when it ended well

    cv_common::Result<std::string> operator()(const Emitter& emit) const
    {
        std::string output;
        for (int i = 0; i < count; ++i) {
            ++*attempts;
            if (auto status = emit(std::to_string(i) + " ", output); !status) {
                outcome->set_value(status.error().message());
                return std::unexpected(status.error());
            }
            ++*released;
        }
        outcome->set_value("");
        return output;
    }
};

std::string expected_text(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i) + " ";
    return text;
}

template <class Body>
void run_on_io(Body body)
{
    boost::asio::io_context io;
    boost::asio::co_spawn(io, body(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    io.run();
}

TEST(GenerationRunner, RunsConcurrentGenerationsOneAtATime)
{
    boost::asio::thread_pool pool(2);
    GenerationRunner runner(pool.get_executor());
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    const Generation slow = [&](const Emitter& emit) -> cv_common::Result<std::string> {
        if (++running > 1) overlapped = true;
        std::string output;
        for (int i = 0; i < 2000; ++i) {
            (void)emit("x", output);
            std::this_thread::yield();
        }
        --running;
        return output;
    };
    std::vector<std::string> answers;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto both = co_await (runner.complete(slow) && runner.complete(slow));
        answers = {std::get<0>(both).value(), std::get<1>(both).value()};
    });
    pool.join();
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(answers == std::vector<std::string>(2, std::string(2000, 'x')));
}

TEST(GenerationRunner, AnEscapingExceptionPoisonsTheLock)
{
    boost::asio::thread_pool pool(1);
    GenerationRunner runner(pool.get_executor());
    std::vector<std::string> errors;
    std::vector<std::string> streamed_errors;
    run_on_io([&]() -> awaitable<void> {
        auto crashed = co_await runner.complete(
            [](const Emitter&) -> cv_common::Result<std::string> { throw std::runtime_error("boom"); });
        errors.push_back(crashed.error().message());
        auto after = co_await runner.complete([](const Emitter&) -> cv_common::Result<std::string> { return "fine"; });
        errors.push_back(after.error().message());
        auto stream = co_await runner.stream([](const Emitter&) -> cv_common::Result<std::string> { return "fine"; });
        while (auto item = co_await stream->next()) streamed_errors.push_back(item->error().message());
    });
    pool.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"generation worker ended abnormally: boom",
                                                "llama.cpp generation lock poisoned"}));
    EXPECT_EQ(streamed_errors, std::vector<std::string>{"llama.cpp generation lock poisoned"});
}

TEST(GenerationRunner, StreamsEveryPieceInOrderThenEnds)
{
    boost::asio::thread_pool pool(1);
    GenerationRunner runner(pool.get_executor());
    std::atomic<int> attempts = 0, released = 0;
    std::promise<std::string> outcome;
    std::string streamed;
    bool ended_twice = false;
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(ScriptedGeneration{40, &attempts, &released, &outcome});
        while (auto item = co_await stream->next()) streamed += item->value();
        ended_twice = !(co_await stream->next()).has_value();
    });
    pool.join();
    EXPECT_EQ(streamed, expected_text(40));
    EXPECT_TRUE(ended_twice);
    EXPECT_EQ(outcome.get_future().get(), "");
}

TEST(GenerationRunner, AStalledReaderBlocksTheWorkerAndDroppingItEndsTheGeneration)
{
    boost::asio::thread_pool pool(1);
    GenerationRunner runner(pool.get_executor());
    std::atomic<int> attempts = 0, released = 0;
    std::promise<std::string> outcome;
    auto ended = outcome.get_future();
    int released_while_stalled = -1;
    cv_common::Result<std::string> next_generation;
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(ScriptedGeneration{100, &attempts, &released, &outcome});
        while (attempts < 17) std::this_thread::yield();
        // The 17th piece cannot be sent while 16 are unread; give the worker
        // every chance to get further if the channel were unbounded.
        for (int i = 0; i < 10000 && released == 16; ++i) std::this_thread::yield();
        released_while_stalled = released;
        stream.reset();
        next_generation = co_await runner.complete([](const Emitter&) -> cv_common::Result<std::string> { return "next"; });
    });
    pool.join();
    EXPECT_EQ(released_while_stalled, 16);
    EXPECT_EQ(ended.get(), "stream consumer disconnected");
    EXPECT_EQ(attempts, 17);
    EXPECT_EQ(next_generation.value(), "next");
}

TEST(GenerationRunner, ACancelledReadLosesNoPiece)
{
    boost::asio::thread_pool pool(1);
    GenerationRunner runner(pool.get_executor());
    std::atomic<int> attempts = 0, released = 0;
    std::promise<std::string> outcome;
    std::string streamed;
    int cancelled_reads = 0;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto stream = co_await runner.stream(ScriptedGeneration{2000, &attempts, &released, &outcome});
        for (;;) {
            // Race every read against an immediate wake-up, as a keep-alive timer would.
            auto raced = co_await (stream->next() || boost::asio::post(co_await boost::asio::this_coro::executor,
                                                                         boost::asio::use_awaitable));
            if (raced.index() == 1) {
                ++cancelled_reads;
                continue;
            }
            auto item = std::get<0>(std::move(raced));
            if (!item) break;
            streamed += item->value();
        }
    });
    pool.join();
    EXPECT_EQ(streamed, expected_text(2000));
    EXPECT_GT(cancelled_reads, 0);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
