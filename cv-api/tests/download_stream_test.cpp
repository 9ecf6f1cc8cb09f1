/*
 * Tests the model download event stream end to end, and the channel that carries its events. The
 * first test runs a real server against a scripted origin that holds back its second piece. It
 * reads the server-sent events of a POST and checks that keep-alive comments fill the pause, and
 * that the stream ends with a complete event and one registered model. The second test posts
 * records straight into a DownloadEventChannel and closes it. It then drains the channel in a
 * coroutine on an io_context to check how pending progress merges.
 */
#include "app.hpp"
#include "cv_testing/gguf_bytes.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/process.hpp"
#include "test_server.hpp"

#include "handlers/download_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    // The origin sends the GGUF bytes first, then holds piece 1 ("rest") until resume() is called.
    origin.script("/slow.gguf", {.pieces = {cv_testing::gguf_bytes(), "rest"}, .pause_before_piece = 1});
    boost::asio::thread_pool pool(2);
    auto state = testing::state_with({}, pool);
    // The registry lives in the temporary directory, so the finished download shows up through
    // list() at the end.
    state.registry = std::make_shared<cv_models::ModelRegistry>(library.path());
    // A 20 ms keep-alive period makes comments come quickly while the origin is paused.
    testing::TestServer server(app(state), {.event_keep_alive = std::chrono::milliseconds(20)});

    cv_testing::EventStream stream(server.port(), {.method = "POST",
                                                   .target = "/v1/model-library/download",
                                                   .headers = {{"content-type", "application/json"}},
                                                   .body = R"({"url":")" + origin.url("/slow.gguf") + R"("})"});
    // The download runs on a thread of its own, so comments may come between
    // its first events too.
    const auto next_event = [&stream] {
        // The client reports a keep-alive comment as ":"; these are skipped here because their
        // place among the first events is not fixed.
        auto event = stream.next();
        while (event == ":") event = stream.next();
        return event;
    };
    EXPECT_THAT(next_event(), Optional(HasSubstr("\"stage\":\"preparing\"")));
    // The byte count must equal the size of the first piece alone, since the second is held back;
    // the trailing comma stops a longer number from matching.
    EXPECT_THAT(next_event(), Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":" +
                                                 std::to_string(cv_testing::gguf_bytes().size()) + ",")));
    // With no body arriving, the stream can only send comments; two in a row show the pause is
    // filled again and again.
    EXPECT_EQ(stream.next(), ":");
    EXPECT_EQ(stream.next(), ":");
    origin.resume();

    std::vector<std::string> events;
    // rest() reads until the server ends the stream; comments are dropped so only real events are
    // checked.
    for (auto& event : stream.rest()) {
        if (event != ":") events.push_back(std::move(event));
    }
    ASSERT_FALSE(events.empty());
    // The id "slow" matches the file name in the origin path.
    EXPECT_THAT(events.back(), StartsWith("event: complete\ndata: {\"id\":\"slow\","));
    EXPECT_EQ(state.registry->list()->data.size(), 1u);
}

using cv_models::ModelTransferProgress;
using Stage = cv_models::ModelTransferStage;

// A million records of one stage wait as one; stage changes and the final
// event stay, in order.
TEST(DownloadEventChannel, PendingProgressOfAStageMergesIntoTheLatest)
{
    DownloadEventChannel channel;
    post_event(channel, ModelTransferProgress{.stage = Stage::preparing});
    // No consumer exists yet, so every one of these records is still pending when the next
    // arrives.
    for (std::uint64_t i = 1; i <= 1'000'000; ++i) {
        post_event(channel, ModelTransferProgress{.stage = Stage::transferring, .bytes_transferred = i});
    }
    post_event(channel, ModelTransferProgress{.stage = Stage::finalizing, .bytes_transferred = 1'000'000});
    post_event(channel, DownloadFailure{"disk full"});
    // Closing before any receive lets the drain loop end: receive yields an empty value once the
    // closed channel is empty.
    channel.close();

    std::vector<DownloadEvent> taken;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto event = co_await channel.receive()) taken.push_back(std::move(*event));
        },
        boost::asio::detached);
    // run() returns when the coroutine finishes, after the closed channel is drained.
    io.run();

    // Four events: preparing, one merged transferring record, finalizing, and the failure.
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[0]).stage, Stage::preparing);
    // The merged record keeps the last byte count posted, 1,000,000, not the first.
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[1]),
              (ModelTransferProgress{.stage = Stage::transferring, .bytes_transferred = 1'000'000}));
    EXPECT_EQ(std::get<ModelTransferProgress>(taken[2]).stage, Stage::finalizing);
    EXPECT_EQ(std::get<DownloadFailure>(taken[3]).message, "disk full");
}

}  // namespace
}  // namespace cv_api
