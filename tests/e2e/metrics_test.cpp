// GET /metrics of the real corvane-daemon binary, read back with the
// Prometheus text parser of python3-prometheus-client.
#include "cv_common/files.hpp"
#include "cv_testing/daemon.hpp"
#include "cv_testing/http_client.hpp"
#include "cv_testing/http_test_server.hpp"
#include "cv_testing/process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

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

class Metrics : public ::testing::Test {
protected:
    Metrics() : model_(cv_testing::tiny_model(home_.path()))
    {
        daemon_.emplace(home_, std::vector<std::string>{"--port", "0", "--model", model_.string(),
                                                        "--api-key", "key"});
        EXPECT_TRUE(daemon_->wait_until_listening()) << daemon_->err();
        port_ = daemon_->port();
    }

    cv_testing::HttpResponse send(cv_testing::HttpRequest request)
    {
        request.headers.emplace_back("authorization", "Bearer key");
        return cv_testing::http_request(port_, request);
    }

    Samples scrape()
    {
        auto answer = send({.target = "/metrics"});
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return parsed(answer.body);
    }

    std::uint16_t port_ = 0;
    cv_testing::DaemonHome home_;
    std::filesystem::path model_;
    std::optional<cv_testing::Daemon> daemon_;
};

TEST_F(Metrics, CountsRequestsTokensAndDownloadsAsTheyHappen)
{
    // Behind the same guard as every route.
    EXPECT_EQ(cv_testing::http_request(port_, {.target = "/metrics"}).status, 401u);

    const Samples before = scrape();
    EXPECT_EQ(before.at("corvane_downloads_running{}"), 0);
    EXPECT_EQ(before.at("corvane_generations_waiting{}"), 0);
    EXPECT_EQ(before.at("corvane_time_to_first_token_seconds_count{}"), 0);

    for (int i = 0; i < 3; ++i) send({.target = "/health"});
    send({.target = "/v1/model-library/some-id/nothing"});
    send({.method = "POST", .target = "/v1/model-library/some-id/rename", .headers = {{"content-type", "application/json"}},
          .body = R"({"name":"x"})"});
    const auto streamed = send({.method = "POST",
                                .target = "/v1/chat/completions",
                                .headers = {{"content-type", "application/json"}},
                                .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4,"stream":true})"});
    EXPECT_THAT(streamed.body, ::testing::HasSubstr("[DONE]"));

    cv_testing::HttpTestServer files;
    const std::string bytes = *cv_common::read_file(model_);
    files.script("/pulled.gguf", {.pieces = {bytes}});
    const auto download = send({.method = "POST", .target = "/v1/model-library/download",
                                .headers = {{"content-type", "application/json"}},
                                .body = fmt::format(R"({{"url":"{}"}})", files.url("/pulled.gguf"))});
    EXPECT_THAT(download.body, ::testing::HasSubstr("event: complete"));

    const Samples after = scrape();
    const auto count = [&](std::string_view route, unsigned status) {
        return after.at(fmt::format("corvane_http_requests_total{{route={},status={}}}", route, status));
    };
    EXPECT_EQ(count("/health", 200), 3);
    EXPECT_EQ(count("unmatched", 404), 1);
    EXPECT_EQ(count("/v1/model-library/:id/rename", 400), 1);
    EXPECT_EQ(count("/v1/chat/completions", 200), 1);
    EXPECT_EQ(count("/metrics", 200), 1);
    EXPECT_EQ(count("/metrics", 401), 1);
    EXPECT_EQ(after.at("corvane_http_request_duration_seconds_count{route=/health,status=200}"), 3);
    EXPECT_EQ(after.at("corvane_http_request_duration_seconds_bucket{le=+Inf,route=/health,status=200}"), 3);
    EXPECT_EQ(after.at("corvane_time_to_first_token_seconds_count{}"), 1);
    EXPECT_GT(after.at("corvane_time_to_first_token_seconds_sum{}"), 0);
    EXPECT_EQ(after.at("corvane_downloaded_bytes_total{}"), static_cast<double>(bytes.size()));
    EXPECT_EQ(after.at("corvane_downloads_running{}"), 0);
}

}  // namespace
