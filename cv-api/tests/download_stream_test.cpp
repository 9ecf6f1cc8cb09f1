#include "cv_api/app.hpp"
#include "cv_e2e/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/process.hpp"
#include "test_server.hpp"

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
    origin.script("/slow.gguf", {.pieces = {"GGUF", "rest"}, .pause_before_piece = 1});
    boost::asio::thread_pool pool(2);
    auto state = testing::state_with({}, pool);
    state.registry = std::make_shared<cv_models::ModelRegistry>(library.path());
    testing::TestServer server(app(state), {.event_keep_alive = std::chrono::milliseconds(20)});

    cv_e2e::EventStream stream(server.port(), {.method = "POST",
                                               .target = "/v1/model-library/download",
                                               .headers = {{"content-type", "application/json"}},
                                               .body = R"({"url":")" + origin.url("/slow.gguf") + R"("})"});
    EXPECT_THAT(stream.next(), Optional(HasSubstr("\"stage\":\"preparing\"")));
    EXPECT_THAT(stream.next(), Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":4,")));
    EXPECT_EQ(stream.next(), ":");
    EXPECT_EQ(stream.next(), ":");
    origin.resume();

    std::vector<std::string> events;
    for (auto& event : stream.rest()) {
        if (event != ":") events.push_back(std::move(event));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(), StartsWith("event: complete\ndata: {\"id\":\"slow\","));
    EXPECT_EQ(state.registry->list()->data.size(), 1u);
}

}  // namespace
}  // namespace cv_api
