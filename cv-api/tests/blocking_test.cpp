/*
 * Checks run_blocking in four ways: the work runs on a thread-pool thread, the coroutine resumes
 * on the io_context's thread, the work's result comes back, and an exception thrown by the work is
 * rethrown in the awaiting coroutine.
 */
#include "handlers/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace cv_api {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor)
{
    boost::asio::io_context io;
    // One pool thread, which is never the test thread that runs io.
    boost::asio::thread_pool pool(1);
    // io.run() below runs on this thread, so this id is the io thread's id.
    std::thread::id io_thread = std::this_thread::get_id();
    std::thread::id work_thread;
    std::thread::id resumed_on;
    int result = 0;
    bool rethrown = false;

    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            result = co_await run_blocking(pool.get_executor(), [&] {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            resumed_on = std::this_thread::get_id();
            try {
                co_await run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("boom"); });
            } catch (const std::runtime_error& error) {
                rethrown = std::string(error.what()) == "boom";
            }
        },
        boost::asio::detached);
    io.run();
    // io.run returns once the detached coroutine has finished, so every captured value is set
    // before the checks; join then waits for the pool's thread.
    pool.join();

    EXPECT_EQ(result, 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_on, io_thread);
    EXPECT_TRUE(rethrown);
}

}  // namespace
}  // namespace cv_api
