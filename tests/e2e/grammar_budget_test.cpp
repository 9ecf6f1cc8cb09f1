// Grammars within their bounds, through the real corvane-daemon binary: a
// schema whose grammar would be too large or that the grammar parser cannot
// take gets 400 naming its construct, an answer whose token draws under the
// grammar take too long ends with grammar_too_slow, and clients that leave a
// slow grammar's answer give their permits back; meanwhile other clients are
// answered and the library stays empty.
#include "daemon_test.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string enum_schema(int values)
{
    std::string schema = R"({"enum":[)";
    for (int i = 0; i < values; ++i) schema += fmt::format(R"({}"v{}")", i == 0 ? "" : ",", i);
    return schema + "]}";
}

std::string schema_chat(const std::string& schema, int max_tokens = 12, bool stream = false)
{
    return fmt::format(R"({{"model":"m","max_tokens":{},"temperature":0,"stream":{},)"
                       R"("messages":[{{"role":"user","content":"pick"}}],)"
                       R"("response_format":{{"type":"json_schema","json_schema":{{"name":"s","schema":{}}}}}}})",
                       max_tokens, stream, schema);
}

const std::string plain_chat = R"({"model":"m","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})";

class GrammarBudget : public e2e::DaemonTest {
protected:
    cv_testing::HttpResponse chat(std::string body) const
    {
        return send(e2e::json_post("/v1/chat/completions", std::move(body)));
    }

    // The daemon serves on: another client is answered and nothing entered the library.
    void expect_serving() const
    {
        const auto other = chat(plain_chat);
        EXPECT_EQ(other.status, 200u) << other.body;
        EXPECT_EQ(send({.method = "GET", .target = "/health"}).status, 200u);
        EXPECT_THAT(home_.library_files(), IsEmpty());
    }
};

TEST_F(GrammarBudget, SchemasBeyondTheBoundsAreRefusedNamingTheirConstruct)
{
    ASSERT_TRUE(start());
    const struct {
        std::string schema;
        std::string message;
    } cases[] = {
        {enum_schema(50'000), "alternatives, more than 4000; its rule `root` has 50000 (an enum, anyOf or oneOf"},
        {R"({"type":"array","items":{"type":"integer"},"minItems":1000000})",
         "response_format: minItems at # is 1000000, more than the 2000 copies a grammar can repeat"},
        {R"({"type":"string","minLength":1000000})",
         "response_format: minLength at # is 1000000, more than the 2000 copies a grammar can repeat"},
        {R"({"type":"string","minLength":-1})", "response_format: minLength at # is -1: it must be a whole number"},
        {R"({"type":"object","properties":{"t":{"type":"array","items":{"type":"string"},"minItems":3,"maxItems":1}}})",
         "response_format: minItems at #/properties/t is 3, above its maxItems of 1"},
    };
    for (const auto& [schema, message] : cases) {
        SCOPED_TRACE(schema.substr(0, 80));
        for (const bool stream : {false, true}) {
            const auto answer = chat(schema_chat(schema, 12, stream));
            EXPECT_EQ(answer.status, stream ? 200u : 400u);
            EXPECT_THAT(answer.body, HasSubstr(message));
            EXPECT_THAT(answer.body, HasSubstr(R"(","type":"invalid_request_error","code":"invalid_request"}})"));
            if (stream) {
                EXPECT_THAT(answer.body, ::testing::StartsWith(R"(data: {"error":{"message":"response_format: )"));
            }
        }
    }
    expect_serving();
}

TEST_F(GrammarBudget, AnEnumOfAThousandStringsIsAnsweredWithOneOfThem)
{
    // Its draws take a second or more on a busy machine; no clock ends them here.
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_GRAMMAR_TOKEN_MS", "600000"}}}));
    auto constrained = std::async(std::launch::async, [&] { return chat(schema_chat(enum_schema(1'000), 40)); });
    // Another client of the model, answered while the grammar's draws go on.
    ASSERT_TRUE(wait_for_log_count("chat completion request", 1));
    const auto other = chat(plain_chat);
    EXPECT_EQ(other.status, 200u) << other.body;
    const auto answer = constrained.get();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_THAT(answer.body, ::testing::ContainsRegex(R"("content":"\\"v[0-9]+\\"")"));
    expect_serving();
}

TEST_F(GrammarBudget, ADrawBeyondTheTokenBoundEndsTheAnswerWithGrammarTooSlow)
{
    // One millisecond: a thousand alternatives over a 151k-token vocabulary take longer.
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_GRAMMAR_TOKEN_MS", "1"}}}));
    const std::string schema = enum_schema(1'000);
    const auto answer = chat(schema_chat(schema));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_THAT(answer.body,
                ::testing::ContainsRegex(
                    R"re(\{"error":\{"message":"drawing one token under the request's grammar took )re"
                    R"re([0-9]+ ms, more than CV_LLAMA_GRAMMAR_TOKEN_MS \(1 ms\)","type":"internal_error",)re"
                    R"re("code":"grammar_too_slow"\}\})re"));
    const auto streamed = chat(schema_chat(schema, 12, true));
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_THAT(streamed.body, HasSubstr(R"("type":"internal_error","code":"grammar_too_slow"}})"));
    expect_serving();
}

// Every permit held by a chat under a slow grammar whose client then leaves:
// the permits come back as the answers stop, and the daemon answers again.
TEST_F(GrammarBudget, ClientsThatLeaveASlowGrammarGiveTheirPermitsBack)
{
    // Slow draws, but none ended by their bound: only the clients leaving end these answers.
    ASSERT_TRUE(start({.args = {"--max-concurrent-requests", "2"}, .env = {{"CV_LLAMA_GRAMMAR_TOKEN_MS", "600000"}}}));
    expect_serving();
    const e2e::Footprint baseline = footprint();
    const std::string body = schema_chat(enum_schema(3'500), 200);
    const std::string raw = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    {
        std::vector<std::unique_ptr<cv_testing::HttpConnection>> leaving;
        for (int i = 0; i < 2; ++i) {
            leaving.push_back(std::make_unique<cv_testing::HttpConnection>(port_));
            leaving.back()->send_raw(raw);
        }
        ASSERT_TRUE(wait_for_log_count("chat completion request", 2));
        // Both permits are taken: one more request is refused.
        EXPECT_EQ(send({.method = "GET", .target = "/v1/models"}).status, 429u);
    }
    // The clients have gone; their answers stop within a token's draw.
    EXPECT_TRUE(cv_testing::poll_until([&] { return send({.method = "GET", .target = "/v1/models"}).status == 200; }));
    EXPECT_TRUE(wait_for_log_count("chat client went away", 2));
    expect_serving();
    EXPECT_TRUE(back_to(baseline, 100 << 20));
}

}  // namespace
