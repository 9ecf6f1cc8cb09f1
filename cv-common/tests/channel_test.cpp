#include "cv_common/channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv_common {
namespace {

using Strings = Channel<std::string>;

// Every item the channel gives until it ends, read on `io`; with a
// `keep_alive`, each receive races a timer that short, as an event stream's
// keep-alive does.
std::vector<std::string> drain(Strings& channel, boost::asio::io_context& io,
                               std::optional<std::chrono::microseconds> keep_alive = std::nullopt)
{
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> taken;
    auto take_all = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io);
        for (;;) {
            std::optional<std::string> item;
            if (keep_alive) {
                timer.expires_after(*keep_alive);
                auto next = co_await (channel.receive() || timer.async_wait(boost::asio::use_awaitable));
                if (next.index() == 1) continue;
                item = std::move(std::get<0>(next));
            } else {
                item = co_await channel.receive();
            }
            if (!item) co_return;
            taken.push_back(std::move(*item));
        }
    };
    boost::asio::co_spawn(io, take_all(), boost::asio::detached);
    io.run();
    return taken;
}

TEST(Channel, QueuedItemsAreReadAfterCloseAndNothingIsTakenAfterIt)
{
    boost::asio::io_context io;
    Strings channel;
    EXPECT_TRUE(channel.send("a"));
    EXPECT_TRUE(channel.send("b"));
    channel.close();
    EXPECT_FALSE(channel.send("after the end"));
    EXPECT_EQ(drain(channel, io), (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, AGoneReaderDropsWhatWaitsAndRefusesMore)
{
    boost::asio::io_context io;
    Strings channel;
    EXPECT_TRUE(channel.send("unread"));
    channel.disconnect_reader();
    EXPECT_FALSE(channel.send("later"));
    channel.close();
    EXPECT_TRUE(drain(channel, io).empty());
}

// A merge folds into the last queued item only, and only when it says so.
TEST(Channel, ASendMayMergeIntoTheLastQueuedItem)
{
    boost::asio::io_context io;
    Strings channel;
    const auto same_letter = [](std::string& last, std::string& next) {
        if (last[0] != next[0]) return false;
        last = next;
        return true;
    };
    for (const char* item : {"a1", "a2", "b1", "a3", "a4"}) EXPECT_TRUE(channel.send(item, same_letter));
    channel.close();
    EXPECT_EQ(drain(channel, io), (std::vector<std::string>{"a2", "b1", "a4"}));
}

// Items sent from another thread while the reader races each receive against
// a timer of a few microseconds all arrive, in order: a ring that completes
// together with the timer leaves its item queued.
TEST(Channel, NoItemIsLostToATimerRace)
{
    boost::asio::io_context io;
    Strings channel;
    constexpr int count = 20'000;
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            channel.send(std::to_string(i));
            if (i % 16 == 0) std::this_thread::yield();
        }
        channel.close();
    });

    const auto taken = drain(channel, io, std::chrono::microseconds(3));
    sender.join();

    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back(std::to_string(i));
    EXPECT_TRUE(taken == expected) << taken.size() << " of " << count << " items in order";
}

// Close wakes every waiter, on any executor; a waiter cancelled before leaves
// the others waiting.
TEST(Channel, CloseWakesEveryWaiterAndACancelledOneAlone)
{
    boost::asio::io_context first;
    boost::asio::io_context second;
    Channel<int> channel;
    struct Outcome {
        bool done = false;
        bool aborted = false;
        std::optional<int> item;
    };
    std::vector<Outcome> outcomes(4);
    boost::asio::cancellation_signal cancel;
    auto wait = [&](Outcome& outcome) -> boost::asio::awaitable<void> {
        try {
            outcome.item = co_await channel.receive();
        } catch (const boost::system::system_error& error) {
            outcome.aborted = error.code() == boost::asio::error::operation_aborted;
        }
        outcome.done = true;
    };
    boost::asio::co_spawn(first, wait(outcomes[0]), boost::asio::detached);
    boost::asio::co_spawn(first, wait(outcomes[1]), boost::asio::detached);
    boost::asio::co_spawn(second, wait(outcomes[2]), boost::asio::detached);
    boost::asio::co_spawn(second, wait(outcomes[3]),
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    // Every waiter is parked on its doorbell.
    first.poll();
    second.poll();
    for (const auto& outcome : outcomes) ASSERT_FALSE(outcome.done);

    cancel.emit(boost::asio::cancellation_type::terminal);
    second.poll();
    EXPECT_TRUE(outcomes[3].aborted);
    EXPECT_FALSE(outcomes[2].done);

    std::thread closer([&] { channel.close(); });
    closer.join();
    first.run();
    second.run();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(outcomes[i].done && !outcomes[i].aborted && !outcomes[i].item) << i;
    }
}

// The sending thread may hold the channel last, after the reader's io_context
// is gone (an ASan run fails here if the channel kept an I/O object of it).
TEST(Channel, MayOutliveTheReadersIoContext)
{
    auto channel = std::make_shared<Strings>();
    {
        boost::asio::io_context io;
        std::thread sender([channel] {
            channel->send("one");
            channel->close();
        });
        EXPECT_EQ(drain(*channel, io), std::vector<std::string>{"one"});
        sender.join();
    }
    channel.reset();
}

}  // namespace
}  // namespace cv_common
