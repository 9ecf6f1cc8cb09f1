#include "cv_llama/llama_cpp/generation_runner.hpp"
#include "cv_testing/poll.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using boost::asio::awaitable;

using Body = std::function<cv_common::Result<Answer>(const Emitter& emit, std::stop_token stop)>;

// A generation that ends within its start, as one without steps does.
Generation at_once(Body body)
{
    return [body = std::move(body)](Emitter emit, std::stop_token stop, Finish finish) { finish(body(emit, stop)); };
}

// A generation that releases `count` numbered pieces and records how far it got.
struct ScriptedGeneration {
    int count;
    std::atomic<int>* attempts;
    std::atomic<int>* released;
    std::promise<std::string>* outcome;  // the generation's error, or "" when it ended well

    cv_common::Result<Answer> operator()(const Emitter& emit, std::stop_token) const
    {
        std::string output;
        for (int i = 0; i < count; ++i) {
            ++*attempts;
            const std::string piece = std::to_string(i) + " ";
            output += piece;
            if (auto status = emit(AnswerPiece{piece}); !status) {
                outcome->set_value(status.error().message());
                return std::unexpected(status.error());
            }
            ++*released;
        }
        outcome->set_value("");
        return Answer{output, {}};
    }
};

std::string expected_text(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i) + " ";
    return text;
}

const Generation fine = at_once([](const Emitter&, std::stop_token) -> cv_common::Result<Answer> { return Answer{"fine", {}}; });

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
    GenerationRunner runner;
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    const Generation slow = at_once([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        if (++running > 1) overlapped = true;
        std::string output;
        for (int i = 0; i < 2000; ++i) {
            output += "x";
            (void)emit(AnswerPiece{"x"});
            std::this_thread::yield();
        }
        --running;
        return Answer{output, {}};
    });
    std::vector<std::string> answers;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto both = co_await (runner.complete(slow) && runner.complete(slow));
        answers = {std::get<0>(both).value().text, std::get<1>(both).value().text};
    });
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(answers == std::vector<std::string>(2, std::string(2000, 'x')));
}

TEST(GenerationRunner, AnEscapingExceptionPoisonsTheLock)
{
    GenerationRunner runner;
    std::vector<std::string> errors;
    std::vector<std::string> streamed_errors;
    run_on_io([&]() -> awaitable<void> {
        auto crashed = co_await runner.complete(at_once(
            [](const Emitter&, std::stop_token) -> cv_common::Result<Answer> { throw std::runtime_error("boom"); }));
        errors.push_back(crashed.error().message());
        auto after = co_await runner.complete(fine);
        errors.push_back(after.error().message());
        auto stream = co_await runner.stream(fine);
        while (auto item = co_await stream->next()) streamed_errors.push_back(item->error().message());
    });
    EXPECT_EQ(errors, (std::vector<std::string>{"generation worker ended abnormally: boom",
                                                "llama.cpp generation lock poisoned"}));
    EXPECT_EQ(streamed_errors, std::vector<std::string>{"llama.cpp generation lock poisoned"});
}

TEST(GenerationRunner, StreamsEveryPieceInOrderThenEnds)
{
    GenerationRunner runner;
    std::atomic<int> attempts = 0, released = 0;
    std::promise<std::string> outcome;
    std::string streamed;
    bool ended_twice = false;
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(at_once(ScriptedGeneration{40, &attempts, &released, &outcome}));
        while (auto item = co_await stream->next()) streamed += item->value().content;
        ended_twice = !(co_await stream->next()).has_value();
    });
    EXPECT_EQ(streamed, expected_text(40));
    EXPECT_TRUE(ended_twice);
    EXPECT_EQ(outcome.get_future().get(), "");
}

TEST(GenerationRunner, AReaderThatReadsNothingHoldsUpNoGenerationAndDroppingItEndsItsOwn)
{
    // The generation thread serves every running sequence: a send that
    // waited for one slow reader would stall all the others.
    GenerationRunner runner;
    std::atomic<bool> dropped = false;
    std::promise<std::string> outcome;
    auto ended = outcome.get_future();
    std::atomic<int> released_unread = 0;
    const Generation generation = at_once([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        for (int i = 0; i < 100; ++i) {
            if (emit(AnswerPiece{"x"})) ++released_unread;
        }
        cv_testing::poll_until([&] { return dropped.load(); });
        auto status = emit(AnswerPiece{"late"});
        outcome.set_value(status ? "" : status.error().message());
        return Answer{std::string(100, 'x'), {}};
    });
    cv_common::Result<Answer> next_generation = cv_common::fail("not run");
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(generation);
        EXPECT_TRUE(cv_testing::poll_until([&] { return released_unread == 100; }));
        stream.reset();
        dropped = true;
        next_generation = co_await runner.complete(fine);
    });
    EXPECT_EQ(ended.get(), "stream consumer disconnected");
    EXPECT_EQ(next_generation.value().text, "fine");
}

TEST(GenerationRunner, ACancelledReadLosesNoPiece)
{
    GenerationRunner runner;
    std::atomic<int> read = 0;
    // Each piece waits for the one before to be read, so that reads find the
    // queue empty and wait, and some of those waits are cancelled.
    const Generation lockstep = at_once([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        std::string output;
        for (int i = 0; i < 200; ++i) {
            if (!cv_testing::poll_until([&] { return read == i; })) return cv_common::fail("reader stalled");
            output += std::to_string(i) + " ";
            (void)emit(AnswerPiece{std::to_string(i) + " "});
        }
        return Answer{output, {}};
    });
    std::string streamed;
    int cancelled_reads = 0;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto stream = co_await runner.stream(lockstep);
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
            streamed += item->value().content;
            ++read;
        }
    });
    EXPECT_EQ(streamed, expected_text(200));
    EXPECT_GT(cancelled_reads, 0);
}

// Resumes once `done` holds (checking every millisecond) or the patience runs out.
awaitable<void> wait_until(const std::function<bool()>& done)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + cv_testing::patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

TEST(GenerationRunner, CancellingAWholeAnswerStopsItsGenerationAtTheNextToken)
{
    GenerationRunner runner;
    std::atomic<bool> started = false, saw_stop = false;
    const Generation endless = at_once([&](const Emitter&, std::stop_token stop) -> cv_common::Result<Answer> {
        started = true;
        saw_stop = cv_testing::poll_until([&] { return stop.stop_requested(); });
        return cv_common::fail("generation cancelled");
    });
    std::size_t winner = 9;
    cv_common::Result<Answer> next = cv_common::fail("not run");
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto raced = co_await (runner.complete(endless) || wait_until([&] { return started.load(); }));
        winner = raced.index();
        next = co_await runner.complete(fine);
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(next.value().text, "fine");  // the lock is free again
}

TEST(GenerationRunner, QueuedGenerationsWhoseCallersLeaveNeverStartAndHoldNoThread)
{
    // The generation thread is taken by the running generation: anything
    // that waited on a thread could not even notice its caller leaving.
    GenerationRunner runner;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::atomic<bool> running = false;
    const Generation blocking = at_once([&](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
        running = true;
        finished.wait();
        return Answer{"first", {}};
    });
    std::atomic<int> late_starts = 0;
    const Generation counted = at_once([&](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
        ++late_starts;
        return Answer{"late", {}};
    });
    bool left_while_blocked = false;
    std::string first, after;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto running_stream = co_await runner.stream(blocking);
        co_await wait_until([&] { return running.load(); });
        // A whole answer whose caller gives up, and two streams dropped unread.
        int ticks = 0;
        auto gave_up = co_await (runner.complete(counted) || wait_until([&] { return ++ticks > 3; }));
        auto dropped = co_await runner.stream(counted);
        auto also_dropped = co_await runner.stream(counted);
        dropped.reset();
        also_dropped.reset();
        left_while_blocked = gave_up.index() == 1 && runner.abandoned_before_start() == 3;
        finish.set_value();
        while (auto item = co_await running_stream->next()) first += item->value().content;
        after = (co_await runner.complete(fine)).value().text;
    });
    EXPECT_TRUE(left_while_blocked);
    EXPECT_EQ(late_starts, 0);
    EXPECT_EQ(runner.abandoned_before_start(), 3u);
    EXPECT_EQ(after, "fine");
}

TEST(GenerationRunner, WarmsUpFirstAndRunsEverythingOnOneThread)
{
    std::thread::id warm_up_thread;
    std::vector<std::thread::id> generation_threads;
    GenerationRunner runner({.warm_up = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        warm_up_thread = std::this_thread::get_id();
    }});
    const Generation where = at_once([&](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
        generation_threads.push_back(std::this_thread::get_id());
        return Answer{warm_up_thread == std::thread::id() ? "before the warm-up" : "after it", {}};
    });
    std::vector<std::string> answers;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto both = co_await (runner.complete(where) && runner.complete(where));
        answers = {std::get<0>(both).value().text, std::get<1>(both).value().text};
        auto stream = co_await runner.stream(where);
        while (co_await stream->next()) {
        }
    });
    EXPECT_EQ(answers, std::vector<std::string>(2, "after it"));
    EXPECT_EQ(generation_threads, std::vector<std::thread::id>(3, warm_up_thread));
}

TEST(GenerationRunner, ReleasesWhatGenerationsKeepOnceIdle)
{
    std::atomic<int> releases = 0;
    GenerationRunner runner({.idle = IdleRelease{std::chrono::milliseconds(20), [&] { ++releases; }}});
    run_on_io([&]() -> awaitable<void> {
        // The wait runs from the (empty) warm-up, then again from each generation's end.
        co_await wait_until([&] { return releases == 1; });
        (void)co_await runner.complete(fine);
        co_await wait_until([&] { return releases == 2; });
        (void)co_await runner.complete(fine);
        co_await wait_until([&] { return releases == 3; });
    });
    EXPECT_EQ(releases, 3);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
