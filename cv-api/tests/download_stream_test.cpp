#include "app.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/process.hpp"
#include "test_server.hpp"

#include "handlers/download_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace cv_api {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

// A pause in the body longer than the keep-alive period is filled with
// comments, and the stream goes on to its end when the body resumes.
TEST(DownloadStream, KeepAliveCommentsFillAPauseInTheTransfer)
{
    cv_testing::TemporaryDir library;
    cv_testing::HttpTestServer origin;
    origin.script("/slow.gguf", {.pieces = {cv_testing::gguf_bytes(), "rest"}, .pause_before_piece = 1});
    boost::asio::thread_pool pool(2);
    auto state = testing::state_with({}, pool);
    state.registry = std::make_shared<cv_models::ModelRegistry>(library.path());
    testing::TestServer server(app(state), {.event_keep_alive = std::chrono::milliseconds(20)});

    cv_testing::EventStream stream(server.port(), {.method = "POST",
                                                   .target = "/v1/model-library/download",
                                                   .headers = {{"content-type", "application/json"}},
                                                   .body = R"({"url":")" + origin.url("/slow.gguf") + R"("})"});
    // The download runs on a thread of its own, so comments may come between
    // its first events too.
    const auto next_event = [&stream] {
        auto event = stream.next();
        while (event == ":") event = stream.next();
        return event;
    };
    EXPECT_THAT(next_event(), Optional(HasSubstr("\"stage\":\"preparing\"")));
    EXPECT_THAT(next_event(), Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":" +
                                                 std::to_string(cv_testing::gguf_bytes().size()) + ",")));
    EXPECT_EQ(stream.next(), ":");
    EXPECT_EQ(stream.next(), ":");
    // The transfer thread lets go of the stream's channel, bound to one of
    // the server's I/O contexts, only after the stream has ended, and the
    // server must outlive that. A listener attached now is dropped after the
    // stream's own.
    auto attached = std::make_shared<int>();
    const std::weak_ptr<int> still_attached = attached;
    ASSERT_TRUE(state.registry->attach_download(
        {.url = origin.url("/slow.gguf")}, [attached](const auto&) {}, [](const auto&) {}));
    attached.reset();
    origin.resume();

    std::vector<std::string> events;
    for (auto& event : stream.rest()) {
        if (event != ":") events.push_back(std::move(event));
    }
    EXPECT_TRUE(cv_testing::poll_until([&] { return still_attached.expired(); }));
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(), StartsWith("event: complete\ndata: {\"id\":\"slow\","));
    EXPECT_EQ(state.registry->list()->data.size(), 1u);
}

using cv_models::ModelTransferProgress;
using Stage = cv_models::ModelTransferStage;

// Takes every event the channel will give, on a thread of its own.
std::vector<DownloadEvent> drain(DownloadEventChannel& channel, boost::asio::io_context& io,
                                 std::chrono::microseconds keep_alive = std::chrono::microseconds::max())
{
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<DownloadEvent> taken;
    auto take_all = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io);
        for (;;) {
            if (keep_alive == std::chrono::microseconds::max()) {
                auto event = co_await channel.take();
                if (!event) co_return;
                taken.push_back(std::move(*event));
                continue;
            }
            // The race the event stream runs: each wait against a short timer.
            timer.expires_after(keep_alive);
            auto next = co_await (channel.take() || timer.async_wait(boost::asio::use_awaitable));
            if (next.index() == 1) continue;
            auto& event = std::get<0>(next);
            if (!event) co_return;
            taken.push_back(std::move(*event));
        }
    };
    boost::asio::co_spawn(io, take_all(), boost::asio::detached);
    io.run();
    return taken;
}

// A million records of one stage wait as one; stage changes and the final
// event stay, in order.
TEST(DownloadEventChannel, PendingProgressOfAStageMergesIntoTheLatest)
{
    boost::asio::io_context io;
    DownloadEventChannel channel(io.get_executor());
    channel.post(ModelTransferProgress{.stage = Stage::preparing});
    for (std::uint64_t i = 1; i <= 1'000'000; ++i) {
        channel.post(ModelTransferProgress{.stage = Stage::transferring, .bytes_transferred = i});
    }
    channel.post(ModelTransferProgress{.stage = Stage::finalizing, .bytes_transferred = 1'000'000});
    channel.post(DownloadFailure{"disk full"});
    channel.close();

    const auto taken = drain(channel, io);

    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[0]).stage, Stage::preparing);
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[1]),
              (ModelTransferProgress{.stage = Stage::transferring, .bytes_transferred = 1'000'000}));
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[2]).stage, Stage::finalizing);
    EXPECT_EQ(std::get<DownloadFailure>(taken[3]).message, "disk full");
}

// Events posted while the receiver races each take() against a timer of a
// few microseconds all arrive, in order: a wake-up that completes together
// with the timer leaves its event queued.
TEST(DownloadEventChannel, NoEventIsLostToTheKeepAliveRace)
{
    boost::asio::io_context io;
    DownloadEventChannel channel(io.get_executor());
    constexpr int count = 20'000;
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            channel.post(DownloadFailure{std::to_string(i)});
            if (i % 16 == 0) std::this_thread::yield();
        }
        channel.close();
    });

    const auto taken = drain(channel, io, std::chrono::microseconds(3));
    sender.join();

    std::vector<std::string> expected;
    std::vector<std::string> received;
    for (int i = 0; i < count; ++i) expected.push_back(std::to_string(i));
    for (const auto& event : taken) received.push_back(std::get<DownloadFailure>(event).message);
    EXPECT_TRUE(received == expected) << received.size() << " of " << count << " events in order";
}

}  // namespace
}  // namespace cv_api
