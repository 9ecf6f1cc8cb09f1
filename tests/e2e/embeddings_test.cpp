// Embeddings against the real daemon with inputs a hostile or careless client
// may send: too many, too long, or so many that they would hold the model for
// minutes. Each is bounded, takes turns with chats, stops when its client
// leaves, and costs memory by the batch, not by the token.
#include "daemon_test.hpp"

#include "cv_testing/sanitizers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

namespace {

using namespace std::chrono_literals;
namespace json = cv_common::json;
using cv_testing::HttpResponse;
using e2e::json_post;
using e2e::member;

// A JSON number's value; -1 for anything else.
double number_of(const json::Value& value) { return value.kind == json::Kind::number ? std::stod(value.text) : -1; }

std::string many_inputs(std::size_t count, std::string_view text)
{
    std::string inputs = "[";
    for (std::size_t i = 0; i < count; ++i) inputs += fmt::format(R"({}"{}")", i == 0 ? "" : ",", text);
    return inputs + "]";
}

cv_testing::HttpRequest embed(const std::string& input)
{
    return json_post("/v1/embeddings", fmt::format(R"({{"model":"m","input":{}}})", input));
}

cv_testing::HttpRequest short_chat()
{
    return json_post("/v1/chat/completions",
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4})");
}

class Embeddings : public e2e::DaemonTest {
protected:
    // Requests running or waiting on the served model.
    double sequences_busy() const
    {
        const auto loaded = send({.target = "/v1/model-library/loaded"});
        const auto listing = json::parse(loaded.body).value_or(json::Value{});
        const auto& models = member(listing, "data").items;
        return models.empty() ? -1 : number_of(member(models.front(), "sequences_busy"));
    }

    // The daemon is alive and answers a chat.
    void expect_serving() const
    {
        const auto answered = send(short_chat());
        EXPECT_EQ(answered.status, 200u) << answered.body;
    }
};

}  // namespace

TEST_F(Embeddings, InputsBeyondTheBoundsAreRefusedNamingThem)
{
    ASSERT_TRUE(
        start({.env = {{"CV_EMBED_MAX_INPUTS", "3"}, {"CV_LLAMA_CONTEXT", "512"}, {"CV_LLAMA_PARALLEL", "1"}}}));
    const HttpResponse three = send(embed(many_inputs(3, "hello world")));
    EXPECT_EQ(three.status, 200u) << three.body;

    const HttpResponse four = send(embed(many_inputs(4, "hello world")));
    EXPECT_EQ(four.status, 400u);
    EXPECT_EQ(four.body, R"({"error":{"message":"input has 4 items, more than the 3 of CV_EMBED_MAX_INPUTS",)"
                         R"("type":"invalid_request_error","code":"invalid_request"}})");

    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += " hello";
    const HttpResponse long_input = send(embed(fmt::format(R"(["hi","{}"])", long_text)));
    EXPECT_EQ(long_input.status, 400u);
    EXPECT_NE(long_input.body.find("input 1 has 600 tokens, more than the 512 the model's context holds"),
              std::string::npos)
        << long_input.body;
    EXPECT_NE(long_input.body.find(R"("code":"context_length_exceeded")"), std::string::npos) << long_input.body;
    expect_serving();
}

// Thousands of inputs go through the model a batch at a time, in turn with
// the chats: a chat sent meanwhile is answered while the embeddings still run.
TEST_F(Embeddings, AVeryLargeRequestTakesTurnsWithAChat)
{
    ASSERT_TRUE(start({.env = {{"CV_EMBED_MAX_INPUTS", "50000"}}}));
    const std::uint16_t port = port_;
    auto embedded = std::async(
        std::launch::async, [port] { return cv_testing::http_request(port, embed(many_inputs(3000, "hello world"))); });
    ASSERT_TRUE(cv_testing::poll_until([&] { return sequences_busy() == 1; })) << "the embeddings never ran";

    const HttpResponse chat = send(short_chat());
    EXPECT_EQ(chat.status, 200u) << chat.body;
    EXPECT_EQ(embedded.wait_for(0s), std::future_status::timeout) << "the chat waited for the whole request";

    ASSERT_EQ(embedded.wait_for(600s), std::future_status::ready);
    const HttpResponse answer = embedded.get();
    ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
    const auto vectors = member(json::parse(answer.body).value_or(json::Value{}), "data");
    EXPECT_EQ(vectors.items.size(), 3000u);
}

// A client that leaves stops its work at the next batch: the model's
// sequence and the request's permit come back, and chats go on.
TEST_F(Embeddings, AClientThatLeavesStopsTheWork)
{
    ASSERT_TRUE(start({.env = {{"CV_EMBED_MAX_INPUTS", "50000"}}}));
    const std::string body = fmt::format(R"({{"model":"m","input":{}}})", many_inputs(40000, "hello world"));
    expect_serving();
    // After a first embedding: its context stays until the idle time.
    ASSERT_EQ(send(embed(R"("warm")")).status, 200u);
    const e2e::Footprint baseline = footprint();
    for (int round = 0; round < 2; ++round) {
        {
            cv_testing::HttpConnection leaving(port_);
            leaving.send_raw(
                fmt::format("POST /v1/embeddings HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
                            "application/json\r\ncontent-length: {}\r\n\r\n{}",
                            body.size(), body));
            ASSERT_TRUE(cv_testing::poll_until([&] { return sequences_busy() == 1; })) << "the embeddings never ran";
        }
        ASSERT_TRUE(cv_testing::poll_until([&] { return sequences_busy() == 0; })) << "the work goes on";
        EXPECT_EQ(send({.target = "/v1/models"}).status, 200u);
        expect_serving();
    }
    EXPECT_TRUE(back_to(baseline, 100 << 20));
}

// A long input of a model with a large vocabulary (the tiny model has
// Qwen2's, 151,936 tokens) costs memory by the batch: llama.cpp's rows of
// logits for 64 tokens (39 MB here, taken by the first input that fills a
// batch), not for every token of the input (1.2 MB a token).
TEST_F(Embeddings, ALongInputCostsMemoryByTheBatchNotByTheToken)
{
    if (cv_testing::address_sanitizer) GTEST_SKIP() << cv_testing::quarantine_skip;
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_CONTEXT", "8192"}, {"CV_LLAMA_PARALLEL", "1"}}}));
    const auto words = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += " hello";
        return fmt::format(R"("{}")", text);
    };
    ASSERT_EQ(send(embed(words(200))).status, 200u);
    const std::size_t before = footprint().resident_bytes;

    const HttpResponse answer = send(embed(words(4000)));
    ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
    const double tokens = number_of(member(member(json::parse(answer.body).value(), "usage"), "prompt_tokens"));
    ASSERT_EQ(tokens, 4000);
    const std::size_t after = footprint().resident_bytes;
    const double growth = after > before ? static_cast<double>(after - before) : 0.0;
    std::cout << fmt::format("resident size {:.1f} MB before, {:.1f} MB after a {}-token input: {:.0f} bytes a token\n",
                             before / 1e6, after / 1e6, tokens, growth / tokens);
    // Logits for every token would be 4.9 GB.
    EXPECT_LT(growth, 50e6);
    expect_serving();
}
