// Clients that leave, ignore the console or send too much, against the real
// daemon: none of them keeps it from serving the next request. (The stall
// limit of streams is shown through the real server over a scripted runtime:
// the tiny model cannot fill a socket's buffers in test time.)
#include "daemon_test.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cv_testing::Console;
using cv_testing::HttpResponse;

// Greedy sampling: the tiny model then runs to its budget instead of ending
// early by chance.
std::string chat_body(std::uint32_t max_tokens, bool stream)
{
    return fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":"hi"}}],"temperature":0,)"
                       R"("max_tokens":{},"stream":{}}})",
                       max_tokens, stream);
}

std::string raw_post(std::string_view target, std::string_view body, std::string_view extra_headers = "")
{
    return fmt::format(
        "POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: {}\r\n{}\r\n{}",
        target, body.size(), extra_headers, body);
}

class Liveness : public e2e::DaemonTest {
protected:
    // The answer to `request`, or a failure when none comes within a minute
    // (a generous bound: the daemon is then stopped so the test can end).
    HttpResponse within_a_minute(std::function<HttpResponse()> request)
    {
        auto answer = std::async(std::launch::async, std::move(request));
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within a minute";
            daemon_.reset();
        }
        try {
            return answer.get();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        return {};
    }

    HttpResponse short_chat()
    {
        const std::uint16_t port = port_;
        return within_a_minute([port] {
            return cv_testing::http_request(port, e2e::json_post("/v1/chat/completions", chat_body(4, false)));
        });
    }
};

// The budget would take minutes on the tiny model: the next chat gets its
// turn only because the abandoned one is cancelled.
TEST_F(Liveness, AWholeAnswerWhoseClientLeavesIsCancelledAtOnce)
{
    ASSERT_TRUE(start());
    {
        cv_testing::HttpConnection leaving(port_);
        leaving.send_raw(raw_post("/v1/chat/completions", chat_body(30'000, false)));
        ASSERT_TRUE(daemon_->wait_for_log("chat completion request"));
    }
    EXPECT_TRUE(daemon_->wait_for_log("chat client went away; generation cancelled"));
    EXPECT_EQ(short_chat().status, 200u);
}

// Two streams wait behind a long answer; their clients leave, so they leave
// the queue and their prompts are never evaluated. The long answer's client
// leaving then frees the sequence for a short chat.
TEST_F(Liveness, QueuedStreamsWhoseClientsLeaveNeverStart)
{
    // One sequence, so that the streams queue behind the running answer.
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_PARALLEL", "1"}}}));
    const auto streamed_chat = [this](std::uint32_t max_tokens) {
        return std::make_unique<cv_testing::EventStream>(
            port_, e2e::json_post("/v1/chat/completions", chat_body(max_tokens, true)));
    };
    // Its first event is its first token: from then on it holds the sequence,
    // and the streams after it cannot overtake it.
    auto running = streamed_chat(30'000);
    ASSERT_TRUE(running->next().value_or("").starts_with("data: {"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(streamed_chat(8)->head().status, 200u);
        ASSERT_TRUE(wait_for_log_count("chat client went away; generation cancelled", i + 1));
    }
    EXPECT_TRUE(wait_for_log_count("queued generation abandoned before it started", 2)) << home_.log_text();
    running.reset();
    EXPECT_TRUE(wait_for_log_count("chat client went away; generation cancelled", 3));
    EXPECT_EQ(short_chat().status, 200u);
    EXPECT_EQ(log_count("queued generation abandoned before it started"), 2u);
    // Clients leaving is no failure of the daemon's.
    EXPECT_EQ(log_count("event stream failed"), 0u) << home_.log_text();
}

// With no room to wait (CV_LLAMA_QUEUE=0) beside the one running answer,
// another generation is refused at once, whole or streamed, and the daemon
// serves again once the sequence is free.
TEST_F(Liveness, BeyondTheQueueLimitAGenerationIsRefusedWith503AndRetryAfter)
{
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_PARALLEL", "1"}, {"CV_LLAMA_QUEUE", "0"}}}));
    auto running = std::make_unique<cv_testing::EventStream>(
        port_, e2e::json_post("/v1/chat/completions", chat_body(30'000, true)));
    ASSERT_TRUE(running->next().value_or("").starts_with("data: {"));

    const HttpResponse whole = short_chat();
    EXPECT_EQ(whole.status, 503u);
    EXPECT_EQ(whole.header("retry-after"), "1");
    const auto error = cv_common::json::parse(whole.body).value();
    EXPECT_EQ(e2e::member(e2e::member(error, "error"), "code").text, "overloaded");
    cv_testing::EventStream refused_stream(port_, e2e::json_post("/v1/chat/completions", chat_body(8, true)));
    EXPECT_EQ(refused_stream.head().status, 503u);

    // The sequence is free once the scheduler has seen the stop, a step after
    // the client left: a client that retries, as Retry-After asks, gets in.
    running.reset();
    EXPECT_TRUE(cv_testing::poll_until([&] { return short_chat().status == 200u; }));
}

TEST_F(Liveness, AConsolePipeNobodyReadsDoesNotStopServing)
{
    ASSERT_TRUE(start({.console = Console::unread_pipe}));
    const std::uint16_t port = port_;
    // Each request logs a line; together they are far more than a pipe holds.
    const auto last = within_a_minute([port] {
        cv_testing::HttpConnection connection(port);
        HttpResponse response;
        for (int i = 0; i < 3000 && (i == 0 || response.status == 200); ++i) {
            response = connection.send({.target = "/v1/status"});
        }
        return response;
    });
    EXPECT_EQ(last.status, 200u);
}

TEST_F(Liveness, LargeHeadsAndBodiesSentWholeBeforeReadingGetTheirAnswers)
{
    ASSERT_TRUE(start());
    const std::string huge_body(4 * 1024 * 1024, ' ');
    const struct {
        std::string request;
        unsigned status;
        std::string_view code;
    } cases[] = {
        {raw_post("/v1/chat/completions", huge_body), 413, "request_too_large"},
        {"GET /health HTTP/1.1\r\nhost: localhost\r\ncookie: a=" + std::string(40 * 1024, 'c') + "\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nhost: localhost\r\ncookie: a=" + std::string(100 * 1024, 'c') + "\r\n\r\n", 431,
         "request_header_too_large"},
    };
    for (const auto& [request, status, code] : cases) {
        const std::uint16_t port = port_;
        const auto answer = within_a_minute([port, &request] {
            cv_testing::HttpConnection connection(port);
            connection.send_raw(request);
            return connection.read_response();
        });
        EXPECT_EQ(answer.status, status);
        if (!code.empty()) {
            EXPECT_NE(answer.body.find(fmt::format(R"("code":"{}")", code)), std::string::npos);
        }
        EXPECT_TRUE(answer.header("x-request-id"));
    }
}

}  // namespace
