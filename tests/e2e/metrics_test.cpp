// GET /metrics of the real corvane-daemon binary, read back with the
// Prometheus text parser of python3-prometheus-client.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace {

// Every sample as "name{label=value,...}" (labels sorted) to its value.
using Samples = std::map<std::string, double>;

Samples parsed(const std::string& exposition)
{
    cv_testing::TemporaryDir dir;
    const auto file = dir.path() / "metrics.txt";
    EXPECT_TRUE(cv_common::write_file_atomically(file, exposition, 0600));
    static constexpr const char* program = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
        print(f"{sample.name}{{{labels}}} {sample.value!r}")
)";
    auto done = cv_testing::run_to_exit("/usr/bin/python3", {"-c", program, file.string()});
    EXPECT_EQ(done.status, 0) << done.err << exposition;
    Samples samples;
    std::istringstream lines(done.out);
    std::string name;
    double value = 0;
    while (lines >> name >> value) samples[name] = value;
    return samples;
}

// Every daemon here asks for the key "key".
class Metrics : public e2e::DaemonTest {
protected:
    // Builds a chat request with `extra` spliced in as further JSON members before the closing
    // brace. For example, `,"max_tokens":4` gives `..."content":"hi"}],"max_tokens":4}`. It
    // carries its own key because it also goes through cv_testing::http_request and EventStream,
    // which bypass the send below.
    static cv_testing::HttpRequest chat(std::string_view extra)
    {
        return {.method = "POST",
                .target = "/v1/chat/completions",
                .headers = {{"content-type", "application/json"}, {"authorization", "Bearer key"}},
                .body = fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":"hi"}}]{}}})", extra)};
    }

    // Hides DaemonTest::send and adds the key to every request, so each one passes the guard.
    // Tests that need a request without the key call cv_testing::http_request directly.
    cv_testing::HttpResponse send(cv_testing::HttpRequest request)
    {
        request.headers.emplace_back("authorization", "Bearer key");
        return DaemonTest::send(request);
    }

    // The scrape is itself a GET /metrics request, and later scrapes count it under route
    // /metrics, status 200.
    Samples scrape()
    {
        auto answer = send({.target = "/metrics"});
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return parsed(answer.body);
    }
};

// Compares a scrape taken before some traffic with one taken after, so each counter shows exactly
// the requests sent in between.
TEST_F(Metrics, CountsRequestsTokensAndDownloadsAsTheyHappen)
{
    ASSERT_TRUE(start({.args = {"--api-key", "key"}}));
    // Behind the same guard as every route.
    EXPECT_EQ(cv_testing::http_request(port_, {.target = "/metrics"}).status, 401u);

    // This scrape answers 200 and is the single /metrics 200 that the later scrape reports, which
    // shows that a scrape's own request does not appear in the answer it produces.
    const Samples before = scrape();
    EXPECT_EQ(before.at("corvane_downloads_running{}"), 0);
    EXPECT_EQ(before.at("corvane_generations_waiting{}"), 0);
    EXPECT_EQ(before.at("corvane_time_to_first_token_seconds_count{}"), 0);

    // Three requests here give count("/health", 200) == 3 below.
    for (int i = 0; i < 3; ++i) send({.target = "/health"});
    // A path that matches no route is counted under the label "unmatched", not under its own path.
    send({.target = "/v1/model-library/some-id/nothing"});
    // The path matches a route template but the id does not exist, so the 404 is counted under the
    // template "/v1/model-library/:id/rename" and not under the literal path.
    send(e2e::json_post("/v1/model-library/some-id/rename", R"({"name":"x"})"));
    const auto streamed = send(
        e2e::json_post("/v1/chat/completions",
                       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4,"stream":true})"));
    EXPECT_THAT(streamed.body, ::testing::HasSubstr("[DONE]"));

    // A local server hands out the test model's bytes as one piece, so the download counter must
    // equal the file's size.
    cv_testing::HttpTestServer files;
    const std::string bytes = *cv_common::read_file(model_);
    files.script("/pulled.gguf", {.pieces = {bytes}});
    const auto download =
        send(e2e::json_post("/v1/model-library/download", fmt::format(R"({{"url":"{}"}})", files.url("/pulled.gguf"))));
    EXPECT_THAT(download.body, ::testing::HasSubstr("event: complete"));

    const Samples after = scrape();
    // Uses at, which throws when the labelled sample is absent, so a missing route or status fails
    // the test rather than reading as zero.
    const auto count = [&](std::string_view route, unsigned status) {
        return after.at(fmt::format("corvane_http_requests_total{{route={},status={}}}", route, status));
    };
    EXPECT_EQ(count("/health", 200), 3);
    EXPECT_EQ(count("unmatched", 404), 1);
    EXPECT_EQ(count("/v1/model-library/:id/rename", 404), 1);
    EXPECT_EQ(count("/v1/chat/completions", 200), 1);
    EXPECT_EQ(count("/metrics", 200), 1);
    // The 401 comes from the keyless request made right after start.
    EXPECT_EQ(count("/metrics", 401), 1);
    EXPECT_EQ(after.at("corvane_http_request_duration_seconds_count{route=/health,status=200}"), 3);
    // The +Inf bucket holds every observation, so it must equal the count.
    EXPECT_EQ(after.at("corvane_http_request_duration_seconds_bucket{le=+Inf,route=/health,status=200}"), 3);
    // Only the streamed chat produced a token; the other requests generate nothing.
    EXPECT_EQ(after.at("corvane_time_to_first_token_seconds_count{}"), 1);
    EXPECT_GT(after.at("corvane_time_to_first_token_seconds_sum{}"), 0);
    EXPECT_EQ(after.at("corvane_downloaded_bytes_total{}"), static_cast<double>(bytes.size()));
    EXPECT_EQ(after.at("corvane_downloads_running{}"), 0);
}

TEST_F(Metrics, GenerationsAreTimedAndAStreamLastsUntilItsLastEvent)
{
    ASSERT_TRUE(start({.args = {"--api-key", "key"}}));
    // max_tokens is 64, so the generation runs until it has drawn exactly 64 tokens.
    cv_testing::EventStream stream(port_, chat(R"(,"max_tokens":64,"stream":true)"));
    // Reads events until the stream ends, so the scrape below sees the finished request.
    const auto events = stream.rest();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "data: [DONE]");
    const Samples streamed = scrape();
    const double generating =
        streamed.at("corvane_prompt_seconds_total{}") + streamed.at("corvane_decode_seconds_total{}");
    EXPECT_GT(streamed.at("corvane_prompt_seconds_total{}"), 0);
    EXPECT_GT(streamed.at("corvane_decode_seconds_total{}"), 0);
    EXPECT_EQ(streamed.at("corvane_generated_tokens_total{}"), 64);
    // The head goes out before the generation begins, so only a stream timed
    // to its end can have taken as long as its generation.
    const std::string chats = "{route=/v1/chat/completions,status=200}";
    EXPECT_EQ(streamed.at("corvane_http_request_duration_seconds_count" + chats), 1);
    EXPECT_GE(streamed.at("corvane_http_request_duration_seconds_sum" + chats), generating);

    // A whole answer's first token is timed too.
    EXPECT_EQ(cv_testing::http_request(port_, chat(R"(,"max_tokens":4)")).status, 200u);
    const Samples after = scrape();
    EXPECT_EQ(after.at("corvane_time_to_first_token_seconds_count{}"), 2);
    EXPECT_GT(after.at("corvane_time_to_first_token_seconds_sum{}"),
              streamed.at("corvane_time_to_first_token_seconds_sum{}"));
    EXPECT_EQ(after.at("corvane_generated_tokens_total{}"), 68);

    // One line for each generation, with what it did.
    EXPECT_TRUE(daemon_->wait_for_log("generated_tokens=64 first_token_seconds="));
    EXPECT_TRUE(daemon_->wait_for_log("generated_tokens=4 first_token_seconds="));
    EXPECT_THAT(
        home_.log_text(),
        ::testing::ContainsRegex("generation ended request_id=\"[^\"]+\" prompt_tokens=[0-9]+ cached_tokens=[0-9]+ "
                                 "generated_tokens=4 first_token_seconds=[0-9.]+ tokens_per_second=[0-9.]+ "
                                 "finish_reason=length"));
}

TEST_F(Metrics, MonitoringAndCancellingADownloadNeedNoPermitAndCancelledTokensCount)
{
    // With one permit, a single running chat makes every route that needs a permit answer 429.
    ASSERT_TRUE(start({.args = {"--api-key", "key", "--max-concurrent-requests", "1"}}));
    // Once a first answer is back, the warm-up is over and the next chat's
    // generation begins at once. This one says "stream":false, so that the
    // log's "stream=None" below can only be the next chat's.
    EXPECT_EQ(cv_testing::http_request(port_, chat(R"(,"max_tokens":1,"stream":false)")).status, 200u);
    {
        // A whole answer far longer than this test holds the only permit.
        cv_testing::HttpConnection whole(port_);
        // Written raw so that the test does not wait for the answer; the connection closes when
        // `whole` leaves scope.
        const auto request = chat(R"(,"max_tokens":100000)");
        whole.send_raw(
            fmt::format("POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\n"
                        "content-type: application/json\r\nauthorization: Bearer key\r\n"
                        "content-length: {}\r\n\r\n{}",
                        request.body->size(), *request.body));
        // Holds off until the generation has begun and so holds the permit.
        ASSERT_TRUE(daemon_->wait_for_log("stream=None"));
        EXPECT_EQ(send({.target = "/v1/models"}).status, 429u);
        EXPECT_EQ(send({.target = "/metrics"}).status, 200u);
        // 404 and not 429: cancelling passes without a permit and only finds no download called
        // "nope".
        EXPECT_EQ(send({.method = "POST", .target = "/v1/model-library/downloads/nope/cancel"}).status, 404u);
        // The key is still asked for.
        EXPECT_EQ(cv_testing::http_request(port_, {.target = "/metrics"}).status, 401u);
        EXPECT_EQ(
            cv_testing::http_request(port_, {.method = "POST", .target = "/v1/model-library/downloads/nope/cancel"})
                .status,
            401u);
    }
    // Closing the connection ends the long generation, which logs finish_reason=cancelled.
    EXPECT_TRUE(daemon_->wait_for_log("finish_reason=cancelled")) << home_.log_text();

    // A stream cut after some pieces counts the tokens it drew.
    const double before = scrape().at("corvane_generated_tokens_total{}");
    {
        cv_testing::EventStream stream(port_, chat(R"(,"max_tokens":100000,"stream":true)"));
        // Reads five data events, then the stream is destroyed, cutting the generation short.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream.next().value_or("").starts_with("data: {"));
    }
    double counted = before;
    // Polls every 50 ms for up to 600 rounds, about 30 s, until at least the five tokens that were
    // drawn are counted.
    for (int i = 0; i < 600 && counted < before + 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        counted = scrape().at("corvane_generated_tokens_total{}");
    }
    EXPECT_GE(counted, before + 5);
}

}  // namespace
