// Downloads through the real corvane-daemon binary from a loopback server
// started by each test: the event stream, its failures, and a download that
// outlives its client.
#include "cv_common/files.hpp"
#include "cv_e2e/daemon.hpp"
#include "cv_e2e/http_client.hpp"
#include "cv_models/registry.hpp"
#include "cv_testing/http_test_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using cv_testing::HttpTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string preparing = "event: progress\ndata: {\"stage\":\"preparing\",\"bytes_transferred\":0,\"total_bytes\":null}";

std::string json_body(std::string_view url, std::string_view extra = "")
{
    return fmt::format(R"({{"url":"{}"{}}})", url, extra);
}

cv_e2e::HttpRequest download_request(std::string body)
{
    return {.method = "POST",
            .target = "/v1/model-library/download",
            .headers = {{"content-type", "application/json"}},
            .body = std::move(body)};
}

class DownloadEndpoint : public ::testing::Test {
protected:
    DownloadEndpoint() : port_(cv_e2e::free_loopback_port()), model_(cv_e2e::tiny_model(home_.path()))
    {
        daemon_.emplace(home_, std::vector<std::string>{"--port", std::to_string(port_), "--model", model_.string()});
        EXPECT_TRUE(daemon_->wait_until_listening(port_)) << daemon_->err();
        model_bytes_ = *cv_common::read_file(model_);
    }

    std::vector<std::string> download(std::string body)
    {
        cv_e2e::EventStream stream(port_, download_request(std::move(body)));
        EXPECT_EQ(stream.head().status, 200u);
        EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
        EXPECT_EQ(stream.head().header("cache-control"), "no-cache");
        return stream.rest();
    }

    cv_models::ModelLibrary library() const { return *cv_models::ModelRegistry(home_.models_dir()).list(); }

    cv_e2e::DaemonHome home_;
    std::uint16_t port_;
    std::filesystem::path model_;
    std::string model_bytes_;
    std::optional<cv_e2e::Daemon> daemon_;
    HttpTestServer server_;
};

TEST_F(DownloadEndpoint, StreamsProgressThenTheNewEntry)
{
    server_.script("/Tiny-Chat.gguf", {.pieces = {model_bytes_.substr(0, 1000), model_bytes_.substr(1000)}});
    server_.script("/chunked.gguf", {.pieces = {model_bytes_}, .chunked = true});
    const std::string size = std::to_string(model_bytes_.size());

    const auto events = download(json_body(server_.url("/Tiny-Chat.gguf")));

    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front(), preparing);
    for (std::size_t i = 1; i + 3 < events.size(); ++i) {
        EXPECT_THAT(events[i], MatchesRegex("event: progress\ndata: \\{\"stage\":\"transferring\",\"bytes_transferred\":[0-9]+,"
                                            "\"total_bytes\":" + size + "\\}"));
    }
    const auto end = events.end();
    EXPECT_EQ(end[-3], "event: progress\ndata: {\"stage\":\"finalizing\",\"bytes_transferred\":" + size + ",\"total_bytes\":" + size + "}");
    EXPECT_EQ(end[-2], "event: progress\ndata: {\"stage\":\"complete\",\"bytes_transferred\":" + size + ",\"total_bytes\":" + size + "}");
    const auto listed = library();
    ASSERT_EQ(listed.data.size(), 1u);
    EXPECT_EQ(end[-1], "event: complete\ndata: " + *listed.data[0].to_json());
    EXPECT_EQ(listed.data[0].name, "Tiny-Chat");
    EXPECT_EQ(listed.default_model_id, "tiny-chat");
    EXPECT_EQ(*cv_common::read_file(listed.data[0].path), model_bytes_);

    // Without a declared length every record says null; set_default moves the default.
    const auto chunked = download(json_body(server_.url("/chunked.gguf"), R"(,"name":"Second","set_default":true)"));
    ASSERT_GE(chunked.size(), 4u);
    for (std::size_t i = 0; i + 1 < chunked.size(); ++i) EXPECT_THAT(chunked[i], HasSubstr("\"total_bytes\":null}"));
    EXPECT_THAT(chunked.back(), HasSubstr("\"size_bytes\":" + size + ","));
    EXPECT_EQ(library().default_model_id, "second");
}

TEST_F(DownloadEndpoint, FailuresEndTheStreamWithOneErrorEvent)
{
    HttpTestServer tls(HttpTestServer::Scheme::https);
    tls.script("/secure.gguf", {.pieces = {model_bytes_}});
    struct Case {
        std::string url;
        std::string error_message_start;
    };
    const std::vector<Case> cases = {
        {server_.url("/missing.gguf"), "HTTP status client error (404 Not Found) for url (" + server_.url("/missing.gguf") + ")"},
        {"127.0.0.1/model.gguf", "builder error"},
        {"plain words", "builder error"},
        {tls.url("/secure.gguf"), "SSL certificate problem"},
    };
    for (const auto& c : cases) {
        const auto events = download(json_body(c.url));
        ASSERT_EQ(events.size(), 2u) << c.url;
        EXPECT_EQ(events[0], preparing);
        EXPECT_THAT(events[1], StartsWith("event: error\ndata: {\"message\":\"" + c.error_message_start)) << c.url;
        EXPECT_THAT(events[1], testing::EndsWith("\"}"));
    }
    EXPECT_TRUE(library().data.empty());
}

TEST_F(DownloadEndpoint, RefusedBodiesGetTheEnvelopeAndStartNothing)
{
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        unsigned status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"application/json", "{}", 422,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: missing field `url` at line 1 column 2"},
        {"application/json", R"({"url":7})", 422, "invalid JSON request body: Failed to deserialize the JSON body into the target type: url: "},
        {std::nullopt, json_body(server_.url("/m.gguf")), 415,
         "invalid JSON request body: Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        cv_e2e::HttpRequest request{.method = "POST", .target = "/v1/model-library/download", .body = c.body};
        if (c.content_type) request.headers.emplace_back("content-type", *c.content_type);
        const auto response = cv_e2e::http_request(port_, request);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_THAT(response.body, StartsWith(R"({"error":{"message":")" + c.message)) << c.body;
        EXPECT_THAT(response.body, HasSubstr(R"("type":"invalid_request_error","code":"invalid_json"}})"));
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadEndpoint, DownloadOutlivesAClientThatLeaves)
{
    server_.script("/left.gguf", {.pieces = {model_bytes_.substr(0, 100), model_bytes_.substr(100)}, .pause_before_piece = 1});
    {
        cv_e2e::EventStream stream(port_, download_request(json_body(server_.url("/left.gguf"))));
        EXPECT_EQ(stream.next(), preparing);
        EXPECT_THAT(stream.next(), testing::Optional(HasSubstr("\"stage\":\"transferring\",\"bytes_transferred\":100,")));
    }  // the client hangs up mid-transfer
    server_.resume();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (library().data.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto listed = library();
    ASSERT_EQ(listed.data.size(), 1u);
    EXPECT_EQ(listed.data[0].size_bytes, model_bytes_.size());
    EXPECT_EQ(*cv_common::read_file(listed.data[0].path), model_bytes_);
}

}  // namespace
