// Several conversations at once through the real corvane-daemon binary with
// the tiny generated model: they share one context, batched step by step.
#include "daemon_test.hpp"

#include "cv_testing/poll.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = cv_common::json;
using cv_testing::HttpRequest;
using e2e::member;

// Builds a greedy chat completion request. `messages` must be JSON array text, and `extra` must be
// empty or start with a comma, since it is spliced in right after the temperature. For example,
// `,"max_tokens":6` gives `..."temperature":0,"max_tokens":6}`.
HttpRequest chat(std::string_view messages, std::string_view extra)
{
    return e2e::json_post("/v1/chat/completions",
                          fmt::format(R"({{"model":"m","messages":{},"temperature":0{}}})", messages, extra));
}

// Wraps `text` as a single user message without escaping it, so the text must hold no quotes or
// backslashes.
std::string question(std::string_view text) { return fmt::format(R"([{{"role":"user","content":"{}"}}])", text); }

// The cached count sits under usage.prompt_tokens_details, and every other count sits directly
// under usage. An empty count text reads as 0, so the first-turn comparison in the interleaving
// test still holds.
std::uint64_t usage_of(const json::Value& answer, std::string_view key)
{
    const json::Value& usage = member(answer, "usage");
    const json::Value& count =
        key == "cached_tokens" ? member(member(usage, "prompt_tokens_details"), key) : member(usage, key);
    return count.text.empty() ? 0 : std::stoull(count.text);
}

// The streamed text of a whole event stream.
std::string streamed_text(cv_testing::EventStream& stream)
{
    std::string text;
    while (auto event = stream.next()) {
        // Only JSON data events are read. The closing "data: [DONE]" and any other lines fail the
        // "data: {" test, and substr(6) drops the "data: " prefix.
        if (!event->starts_with("data: {")) continue;
        const auto chunk = json::parse(std::string_view(*event).substr(6)).value();
        const json::Value& choices = member(chunk, "choices");
        // A chunk whose choices array is empty adds nothing to the text.
        if (!choices.items.empty()) text += member(member(choices.items[0], "delta"), "content").text;
    }
    return text;
}

// A gauge's value in a /metrics text.
double gauge(const std::string& metrics, std::string_view name)
{
    // Matching a newline, the name and then a space picks the sample line itself. It skips "# TYPE
    // name" lines and longer names that share the prefix. The value starts name.size() + 2
    // characters on, past the newline and the space. -1 marks a missing gauge, which no expected
    // value equals.
    const auto at = metrics.find(std::string("\n") + std::string(name) + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + name.size() + 2));
}

class Parallel : public e2e::DaemonTest {
protected:
    // A non-200 reply is reported but does not stop the test. An unparsable body becomes an empty
    // Value, so later lookups find nothing.
    json::Value answer(const HttpRequest& request)
    {
        const auto response = send(request);
        EXPECT_EQ(response.status, 200u) << response.body;
        return json::parse(response.body).value_or(json::Value{});
    }

    std::string text_alone(std::string_view messages, std::string_view extra)
    {
        // items.at(0) throws when there are no choices, and gtest reports that as a failure
        // instead of reading past the end.
        return member(member(member(answer(chat(messages, extra)), "choices").items.at(0), "message"), "content").text;
    }
};

// Each turn resends the whole history, so the cached tokens must reach at least the previous
// prompt's length. That shows each conversation's prefix outlived the other's turn in between.
TEST_F(Parallel, TwoConversationsInterleavedTurnByTurnBothKeepTheirPrefix)
{
    ASSERT_TRUE(start());
    const std::array<std::string, 2> openings = {R"({"role":"system","content":"You answer questions about ships."})",
                                                 R"({"role":"user","content":"Name three colours of the sea."})"};
    std::array<std::string, 2> histories = {openings[0] + R"(,{"role":"user","content":"What is a hull?"})",
                                            openings[1]};
    // Zero until a first reply; turn 1 skips the cache check.
    std::array<std::uint64_t, 2> previous_prompt = {0, 0};
    for (int turn = 1; turn <= 3; ++turn) {
        for (std::size_t who = 0; who < 2; ++who) {
            SCOPED_TRACE(fmt::format("turn {} of conversation {}", turn, who));
            const auto reply = answer(chat("[" + histories[who] + "]", R"(,"max_tokens":6)"));
            if (turn > 1) {
                EXPECT_GE(usage_of(reply, "cached_tokens"), previous_prompt[who]);
            }
            previous_prompt[who] = usage_of(reply, "prompt_tokens");
            // The tiny model's reply may be blank, which a request may not carry.
            histories[who] += fmt::format(R"(,{{"role":"assistant","content":"Reply {}."}},)"
                                          R"({{"role":"user","content":"Question {}?"}})",
                                          turn, turn + 1);
        }
    }
}

// Four long streams are opened and each must yield a first chunk before any is read to its end.
TEST_F(Parallel, FourStreamsAllHaveTheirFirstTokenWhileAllFourRun)
{
    ASSERT_TRUE(start());
    std::vector<std::unique_ptr<cv_testing::EventStream>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<cv_testing::EventStream>(
            port_, chat(question(fmt::format("Tell me story number {}.", i)), R"(,"max_tokens":4000,"stream":true)")));
        ASSERT_EQ(streams.back()->head().status, 200u);
    }
    for (auto& stream : streams) ASSERT_TRUE(stream->next().value_or("").starts_with("data: {"));
    // Each has a token, and none has ended: one at a time, the second could
    // not have begun before the first had drawn its 4000 tokens.
    const std::string metrics = cv_testing::http_request(port_, {.target = "/metrics"}).body;
    // All four sequences are busy at once, and the last decode step carried at least two tokens,
    // so the steps joined sequences.
    EXPECT_EQ(gauge(metrics, "corvane_sequences_busy"), 4) << metrics;
    EXPECT_GE(gauge(metrics, "corvane_last_batch_tokens"), 2) << metrics;
}

// At temperature 0, each of three answers is taken alone first. Streamed next to a fourth request
// that is dropped after one token, each must come out unchanged.
TEST_F(Parallel, ACancelledStreamLeavesTheOthersAnswersAsTheyAreAlone)
{
    ASSERT_TRUE(start());
    const std::array<std::string, 3> questions = {question("What is a hull?"), question("Name a colour."),
                                                  question("Count to ten, slowly, with words.")};
    std::array<std::string, 3> alone;
    for (std::size_t i = 0; i < 3; ++i) alone[i] = text_alone(questions[i], R"(,"max_tokens":48)");

    std::vector<std::unique_ptr<cv_testing::EventStream>> streams;
    for (const auto& q : questions)
        streams.push_back(
            std::make_unique<cv_testing::EventStream>(port_, chat(q, R"(,"max_tokens":48,"stream":true)")));
    {
        // Leaving this block destroys `cancelled` once its first chunk has arrived.
        cv_testing::EventStream cancelled(
            port_, chat(question("Tell me a long story."), R"(,"max_tokens":4000,"stream":true)"));
        ASSERT_TRUE(cancelled.next().value_or("").starts_with("data: {"));
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(streamed_text(*streams[i]), alone[i]) << "question " << i;
}

TEST_F(Parallel, OneSequenceRunsOneGenerationAtATime)
{
    // CV_LLAMA_PARALLEL=1 leaves the daemon one busy sequence, so the second stream must queue.
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_PARALLEL", "1"}}}));
    auto first = std::make_unique<cv_testing::EventStream>(
        port_, chat(question("Tell me a story."), R"(,"max_tokens":4000,"stream":true)"));
    ASSERT_TRUE(first->next().value_or("").starts_with("data: {"));
    cv_testing::EventStream second(port_, chat(question("And another."), R"(,"max_tokens":4,"stream":true)"));
    std::string metrics;
    // Polls until the second generation shows as waiting. The last metrics text is kept for the
    // checks and messages below.
    EXPECT_TRUE(cv_testing::poll_until([&] {
        metrics = cv_testing::http_request(port_, {.target = "/metrics"}).body;
        return gauge(metrics, "corvane_generations_waiting") == 1;
    })) << metrics;
    EXPECT_EQ(gauge(metrics, "corvane_sequences_busy"), 1) << metrics;
    first.reset();  // the waiting one starts once the first leaves
    const auto events = second.rest();
    ASSERT_FALSE(events.empty());
    // The queued stream ran to its own end once the first stream left.
    EXPECT_EQ(events.back(), "data: [DONE]");
}

}  // namespace
