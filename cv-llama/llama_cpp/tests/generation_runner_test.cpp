/*
 * Tests GenerationRunner against a scripted scheduler that queues each admitted generation and
 * runs its body to the end, one body after another, whenever the runner calls step. Each test
 * builds its generations through a Scripted fixture and drives the runner from coroutines on a
 * private io_context through run_on_io, awaiting complete or stream. Holder keeps the generation
 * thread busy so that queued, cancelled and refused generations can be observed while it waits.
 * The test thread and the generation thread share only atomics, promises and futures, except where
 * a body writes plain locals that the test reads after run_on_io returns.
 */
#include "cv_testing/poll.hpp"
#include "runner/generation_runner.hpp"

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
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

using boost::asio::awaitable;

using Body = std::function<cv_common::Result<Answer>(const Emitter& emit, std::stop_token stop)>;

// A scheduler whose generations each run their body whole at the next step,
// one after another.
class ScriptedScheduler final : public Scheduler {
public:
    // Generation thread, as the runner admits it.
    GenerationStart generation(Body body)
    {
        // Admission only queues the body with the runner's emitter, stop token and finish
        // callback; nothing runs until step. The lambda captures this, so the scheduler must
        // outlive every start it hands out; Scripted keeps it in a shared_ptr.
        return [this, body = std::move(body)](Emitter emit, std::stop_token stop, Finish finish) {
            admitted_.push_back({body, std::move(emit), std::move(stop), std::move(finish)});
        };
    }

    // Drains the whole queue in one call, running bodies in admission order, and returns false
    // every time.
    bool step() override
    {
        while (!admitted_.empty()) {
            running_ = std::move(admitted_.front());
            admitted_.pop_front();
            auto answer = running_->body(running_->emit, running_->stop);
            // exchange empties running_ before finish is called, so the slot is already clear by
            // the time the runner learns the result.
            std::exchange(running_, std::nullopt)->finish(std::move(answer));
        }
        return false;
    }

    // Finishes the running generation first, then each queued one, all with the same error. The
    // queue is swapped out before the loop, so the loop never walks a deque that is being changed.
    void fail_all(const cv_common::Error& error) override
    {
        if (running_) std::exchange(running_, std::nullopt)->finish(std::unexpected(error));
        for (auto& generation : std::exchange(admitted_, {})) generation.finish(std::unexpected(error));
    }

private:
    struct Admitted {
        Body body;
        Emitter emit;
        std::stop_token stop;
        Finish finish;
    };
    // Generation thread only.
    std::deque<Admitted> admitted_;
    // Holds a value only while a body runs, or after a body has thrown out of step.
    std::optional<Admitted> running_;
};

// A runner over a scripted scheduler.
struct Scripted {
    // runner takes scheduler from its default member initializer. This works because scheduler is
    // declared above runner, so it is built first.
    explicit Scripted(RunnerOptions options = {}) : runner(scheduler, std::move(options)) {}

    // Wraps a body in a GenerationStart that admits it to this fixture's scheduler.
    GenerationStart operator()(Body body) const { return scheduler->generation(std::move(body)); }

    std::shared_ptr<ScriptedScheduler> scheduler = std::make_shared<ScriptedScheduler>();
    GenerationRunner runner;
};

// A generation that releases `count` numbered pieces and records how far it got.
struct ScriptedGeneration {
    int count;
    // Counts the pieces it tried to emit. released counts only those that emit accepted.
    std::atomic<int>* attempts;
    std::atomic<int>* released;
    // Set exactly once, either at the first refused emit or after the last piece.
    std::promise<std::string>* outcome;  // the generation's error, or "" when it ended well

    cv_common::Result<Answer> operator()(const Emitter& emit, std::stop_token) const
    {
        std::string output;
        for (int i = 0; i < count; ++i) {
            ++*attempts;
            const std::string piece = std::to_string(i) + " ";
            output += piece;
            // With count 3, this emits "0 ", "1 " and "2 ". If the second emit is refused,
            // attempts ends at 2 and released at 1.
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

// Builds the text a full ScriptedGeneration streams; expected_text(3) is "0 1 2 ".
std::string expected_text(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i) + " ";
    return text;
}

const Body fine = [](const Emitter&, std::stop_token) -> cv_common::Result<Answer> { return Answer{"fine", {}}; };

// Resumes once `done` holds (checking every millisecond) or the patience runs out.
awaitable<void> wait_until(const std::function<bool()>& done)
{
    // Waits on a timer rather than sleeping, so the other coroutines on the same io_context keep
    // running between checks.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + cv_testing::patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

template <class Body>
void run_on_io(Body body)
{
    boost::asio::io_context io;
    // An exception from the coroutine is rethrown in the completion handler, which makes it
    // propagate out of io.run() into the test.
    boost::asio::co_spawn(io, body(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    io.run();
}

// A generation that holds its sequence until let go.
struct Holder {
    // The body sets running as soon as it enters, then blocks the generation thread until let_go.
    Body body()
    {
        return [this](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
            running = true;
            finished.wait();
            return Answer{"first", {}};
        };
    }
    void let_go() { finish.set_value(); }

    std::promise<void> finish;
    // Initialized from finish, which works only because finish is declared above finished.
    std::shared_future<void> finished = finish.get_future().share();
    std::atomic<bool> running = false;
};

TEST(GenerationRunner, RunsConcurrentGenerationsOneAtATime)
{
    Scripted scripted;
    auto& runner = scripted.runner;
    // Any moment with two bodies inside at once sets overlapped.
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    const GenerationStart slow = scripted([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        if (++running > 1) overlapped = true;
        std::string output;
        for (int i = 0; i < 2000; ++i) {
            output += "x";
            (void)emit(AnswerPiece{"x"});
            // Yields between pieces to give a second body every chance to run alongside this one.
            std::this_thread::yield();
        }
        --running;
        return Answer{output, {}};
    });
    std::vector<std::string> answers;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator awaits both answers together, so both generations are requested at the
        // same time.
        auto both = co_await (runner.complete(slow) && runner.complete(slow));
        answers = {std::get<0>(both).value().text, std::get<1>(both).value().text};
    });
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(answers == std::vector<std::string>(2, std::string(2000, 'x')));
}

TEST(GenerationRunner, AnEscapingExceptionPoisonsTheLock)
{
    Scripted scripted;
    auto& runner = scripted.runner;
    std::vector<std::string> errors;
    std::vector<std::string> streamed_errors;
    run_on_io([&]() -> awaitable<void> {
        // The exception escapes the body and step, leaving the running generation for fail_all.
        // The runner reports it as the worker ending abnormally.
        auto crashed = co_await runner.complete(scripted(
            [](const Emitter&, std::stop_token) -> cv_common::Result<Answer> { throw std::runtime_error("boom"); }));
        errors.push_back(crashed.error().message());
        // From here on, every generation fails with the poisoned-lock error. A stream yields that
        // error as its one item and then ends.
        auto after = co_await runner.complete(scripted(fine));
        errors.push_back(after.error().message());
        auto stream = co_await runner.stream(scripted(fine));
        while (auto item = co_await stream->next()) streamed_errors.push_back(item->error().message());
    });
    EXPECT_EQ(errors, (std::vector<std::string>{"generation worker ended abnormally: boom",
                                                "llama.cpp generation lock poisoned"}));
    EXPECT_EQ(streamed_errors, std::vector<std::string>{"llama.cpp generation lock poisoned"});
}

TEST(GenerationRunner, StreamsEveryPieceInOrderThenEnds)
{
    Scripted scripted;
    auto& runner = scripted.runner;
    std::atomic<int> attempts = 0, released = 0;
    std::promise<std::string> outcome;
    std::string streamed;
    bool ended_twice = false;
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(scripted(ScriptedGeneration{40, &attempts, &released, &outcome}));
        while (auto item = co_await stream->next()) streamed += item->value().content;
        // Once a stream has ended, a further next still yields nothing.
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
    Scripted scripted;
    auto& runner = scripted.runner;
    std::atomic<bool> dropped = false;
    std::promise<std::string> outcome;
    auto ended = outcome.get_future();
    std::atomic<int> released_unread = 0;
    const GenerationStart generation = scripted([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        for (int i = 0; i < 100; ++i) {
            // Every emit succeeds even though nothing is read, so all 100 pieces are taken without
            // blocking the generation thread.
            if (emit(AnswerPiece{"x"})) ++released_unread;
        }
        // Holds the body until the test has dropped the stream, so the late emit below must meet a
        // disconnected consumer.
        cv_testing::poll_until([&] { return dropped.load(); });
        auto status = emit(AnswerPiece{"late"});
        outcome.set_value(status ? "" : status.error().message());
        return Answer{std::string(100, 'x'), {}};
    });
    cv_common::Result<Answer> next_generation = cv_common::fail("not run");
    run_on_io([&]() -> awaitable<void> {
        auto stream = co_await runner.stream(generation);
        // Waited for on the timer: the turn itself is given on this executor.
        co_await wait_until([&] { return released_unread == 100; });
        EXPECT_EQ(released_unread, 100);
        // The stream is dropped before dropped is set, so the body's late emit is guaranteed to
        // happen after the reset.
        stream.reset();
        dropped = true;
        // A later generation still runs, which shows the dropped stream did not keep the
        // generation thread.
        next_generation = co_await runner.complete(scripted(fine));
    });
    EXPECT_EQ(ended.get(), "stream consumer disconnected");
    EXPECT_EQ(next_generation.value().text, "fine");
}

TEST(GenerationRunner, ACancelledReadLosesNoPiece)
{
    Scripted scripted;
    auto& runner = scripted.runner;
    std::atomic<int> read = 0;
    // Each piece waits for the one before to be read, so that reads find the
    // queue empty and wait, and some of those waits are cancelled.
    const GenerationStart lockstep = scripted([&](const Emitter& emit, std::stop_token) -> cv_common::Result<Answer> {
        std::string output;
        for (int i = 0; i < 200; ++i) {
            // Emits piece i only after i pieces have been read. If the reader stops, the body
            // fails with "reader stalled" instead of hanging.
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
            // Index 1 means the post finished first and the pending next was cancelled. The loop
            // simply reads again; the full expected_text(200) check proves no piece was lost.
            if (raced.index() == 1) {
                ++cancelled_reads;
                continue;
            }
            auto item = std::get<0>(std::move(raced));
            if (!item) break;
            streamed += item->value().content;
            // Lets the body emit its next piece.
            ++read;
        }
    });
    EXPECT_EQ(streamed, expected_text(200));
    EXPECT_GT(cancelled_reads, 0);
}

TEST(GenerationRunner, CancellingAWholeAnswerStopsItsGenerationAtTheNextToken)
{
    Scripted scripted;
    auto& runner = scripted.runner;
    std::atomic<bool> started = false, saw_stop = false;
    const GenerationStart endless = scripted([&](const Emitter&, std::stop_token stop) -> cv_common::Result<Answer> {
        started = true;
        // Blocks until the runner requests stop on this generation's token, which only a cancelled
        // complete should cause.
        saw_stop = cv_testing::poll_until([&] { return stop.stop_requested(); });
        return cv_common::fail("generation cancelled");
    });
    // A sentinel that matches neither branch of the race.
    std::size_t winner = 9;
    cv_common::Result<Answer> next = cv_common::fail("not run");
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // When wait_until wins, the || operator cancels complete. That cancellation must reach the
        // running body as a stop request.
        auto raced = co_await (runner.complete(endless) || wait_until([&] { return started.load(); }));
        winner = raced.index();
        next = co_await runner.complete(scripted(fine));
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(next.value().text, "fine");  // the lock is free again
}

TEST(GenerationRunner, QueuedGenerationsWhoseCallersLeaveNeverStartAndHoldNoThread)
{
    // The generation thread is taken by the running generation: anything
    // that waited on a thread could not even notice its caller leaving.
    Scripted scripted;
    auto& runner = scripted.runner;
    Holder holder;
    const GenerationStart blocking = scripted(holder.body());
    std::atomic<int> late_starts = 0;
    const GenerationStart counted = scripted([&](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
        ++late_starts;
        return Answer{"late", {}};
    });
    bool left_while_blocked = false;
    std::string first, after;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto running_stream = co_await runner.stream(blocking);
        co_await wait_until([&] { return holder.running.load(); });
        // A whole answer whose caller gives up, and two streams dropped unread.
        int ticks = 0;
        // wait_until checks its condition before every timer wait. ticks reaches 4 on the fourth
        // check, so this branch wins after about three 1 ms waits while the counted generation is
        // still queued.
        auto gave_up = co_await (runner.complete(counted) || wait_until([&] { return ++ticks > 3; }));
        auto dropped = co_await runner.stream(counted);
        auto also_dropped = co_await runner.stream(counted);
        // Both streams are dropped while still queued behind the holder, without a single read.
        dropped.reset();
        also_dropped.reset();
        // Counts the given-up complete and both dropped streams, which is all three.
        left_while_blocked = gave_up.index() == 1 && runner.abandoned_before_start() == 3;
        // Only now can the holder's generation finish; the queued ones must not start afterwards
        // either, so late_starts stays 0.
        holder.let_go();
        while (auto item = co_await running_stream->next()) first += item->value().content;
        after = (co_await runner.complete(scripted(fine))).value().text;
    });
    EXPECT_TRUE(left_while_blocked);
    EXPECT_EQ(late_starts, 0);
    EXPECT_EQ(runner.abandoned_before_start(), 3u);
    EXPECT_EQ(after, "fine");
}

TEST(GenerationRunner, GenerationsPastTheQueueLimitAreRefusedAtOnce)
{
    // Allows one waiting generation beyond the one that is running.
    Scripted scripted({.queue_limit = 1});
    auto& runner = scripted.runner;
    Holder holder;
    const GenerationStart blocking = scripted(holder.body());
    bool full_with_one_waiting = false, full_before = true;
    std::string refused_code, refused_text, first, queued;
    run_on_io([&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto running_stream = co_await runner.stream(blocking);
        co_await wait_until([&] { return holder.running.load(); });
        // The running holder does not count toward the limit, so the queue is not full yet.
        full_before = runner.queue_full();
        auto waiting = co_await runner.stream(scripted(fine));
        // The stream is only counted as waiting once the runner has taken it in, hence the wait.
        co_await wait_until([&] { return runner.waiting() == 1; });
        full_with_one_waiting = runner.queue_full();
        // Refused at once with the overloaded error, without waiting for the holder.
        auto refused = co_await runner.complete(scripted(fine));
        refused_code = refused.error().code();
        refused_text = refused.error().message();
        holder.let_go();
        while (auto item = co_await running_stream->next()) first += item->value().content;
        while (auto item = co_await waiting->next()) queued += item->has_value() ? "piece" : item->error().message();
    });
    EXPECT_FALSE(full_before);
    EXPECT_TRUE(full_with_one_waiting);
    EXPECT_EQ(refused_code, overloaded);
    EXPECT_EQ(refused_text, overloaded_text);
    // The one that waited within the limit still gets its turn: it ends well,
    // with no pieces.
    EXPECT_EQ(queued, "");
    EXPECT_EQ(runner.waiting(), 0u);
}

TEST(GenerationRunner, WarmsUpFirstAndRunsEverythingOnOneThread)
{
    std::thread::id warm_up_thread;
    std::vector<std::thread::id> generation_threads;
    // The warm-up sleeps before recording its thread, so a generation that ran before it finished
    // would still see an empty id.
    Scripted scripted({.warm_up = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        warm_up_thread = std::this_thread::get_id();
    }});
    auto& runner = scripted.runner;
    const GenerationStart where = scripted([&](const Emitter&, std::stop_token) -> cv_common::Result<Answer> {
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
    // All three generations, two concurrent and one streamed, ran on the thread that ran the
    // warm-up.
    EXPECT_EQ(generation_threads, std::vector<std::thread::id>(3, warm_up_thread));
}

TEST(GenerationRunner, ReleasesWhatGenerationsKeepOnceIdle)
{
    std::atomic<int> releases = 0;
    // Calls the release callback after 20 ms without a generation.
    Scripted scripted({.idle = IdleRelease{std::chrono::milliseconds(20), [&] { ++releases; }}});
    auto& runner = scripted.runner;
    run_on_io([&]() -> awaitable<void> {
        // The wait runs from the (empty) warm-up, then again from each generation's end.
        co_await wait_until([&] { return releases == 1; });
        (void)co_await runner.complete(scripted(fine));
        // The second release can only come from the idle wait restarted at the end of the first
        // generation.
        co_await wait_until([&] { return releases == 2; });
        (void)co_await runner.complete(scripted(fine));
        co_await wait_until([&] { return releases == 3; });
    });
    EXPECT_EQ(releases, 3);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
