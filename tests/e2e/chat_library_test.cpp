// The real corvane-daemon binary with the tiny generated model: whole and
// streamed chat answers, a client that leaves mid-stream, and the model
// library endpoints around the model being served.
#include "daemon_test.hpp"

#include "cv_common/files.hpp"
#include "cv_models/registry.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/sanitizers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = cv_common::json;
using cv_testing::HttpRequest;
using e2e::json_post;
using e2e::member;

HttpRequest chat(std::string_view extra)
{
    return json_post(
        "/v1/chat/completions",
        fmt::format(R"({{"model":"‘anything’","messages":[{{"role":"user","content":"Say hello"}}]{}}})", extra));
}

// The text of the first choice's `path` (message.content or delta.content).
std::string choice_text(const json::Value& answer, std::string_view holder)
{
    const json::Value& choices = member(answer, "choices");
    if (choices.items.size() != 1) return "<no single choice>";
    return member(member(choices.items[0], holder), "content").text;
}

// The most a daemon's resident size may stay above its size when idle once
// its contexts are freed again: freed small blocks the allocator keeps.
std::size_t near_idle(std::size_t idle) { return idle + idle / 5; }

class ChatAndLibrary : public e2e::DaemonTest {
protected:
    // A daemon that frees its contexts after a second without requests, and
    // logs when it does.
    [[nodiscard]] ::testing::AssertionResult start_releasing_when_idle()
    {
        return start({.env = {{"CV_LLAMA_CONTEXT", "1024"},
                              {"CV_LLAMA_PARALLEL", "2"},
                              {"CV_LLAMA_IDLE_SECONDS", "1"},
                              {"CV_LOG", "info,cv_llama=debug"}}});
    }

    // The resident size once it is back near `idle`, or the last seen if it
    // never comes back. Large blocks go back to the system as they are freed
    // and small ones in the allocator's own time, so it is polled.
    std::size_t resident_back_near(std::size_t idle) const
    {
        std::size_t resident = 0;
        cv_testing::poll_until(
            [&] {
                resident = footprint().resident_bytes;
                return resident <= near_idle(idle);
            },
            cv_testing::patience, std::chrono::milliseconds(100));
        return resident;
    }
};

TEST_F(ChatAndLibrary, AWholeAnswerHoldsTheOnlyPermitAStreamGivesItBack)
{
    ASSERT_TRUE(start({.args = {"--max-concurrent-requests", "1"}}));
    const std::string too_many =
        R"({"error":{"message":"too many concurrent requests","type":"rate_limit_error","code":"concurrency_limit_exceeded"}})";

    auto whole = std::async(std::launch::async, [&] { return send(chat(R"(,"temperature":0,"max_tokens":1000)")); });
    ASSERT_TRUE(daemon_->wait_for_log("stream=None"));
    const auto refused = send({.target = "/v1/models"});
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, too_many);
    EXPECT_EQ(whole.get().status, 200u);

    cv_testing::EventStream stream(port_, chat(R"(,"temperature":0,"max_tokens":300,"stream":true)"));
    ASSERT_EQ(stream.head().status, 200u);
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(send({.target = "/v1/models"}).status, 200u);
}

TEST_F(ChatAndLibrary, StreamedDeltasConcatenateToTheWholeAnswer)
{
    ASSERT_TRUE(start());
    const auto whole = send(chat(R"(,"temperature":0,"max_tokens":12)"));
    ASSERT_EQ(whole.status, 200u) << whole.body;
    const auto answer = json::parse(whole.body);
    ASSERT_TRUE(answer) << whole.body;
    EXPECT_EQ(member(*answer, "id").text, "chatcmpl-local");
    EXPECT_EQ(member(*answer, "model").text, "‘anything’");
    const std::string text = choice_text(*answer, "message");
    EXPECT_FALSE(text.empty());

    cv_testing::EventStream stream(port_, chat(R"(,"temperature":0,"max_tokens":12,"stream":true)"));
    EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "data: [DONE]");
    std::string streamed;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(events[i].starts_with("data: ")) << events[i];
        const auto chunk = json::parse(std::string_view(events[i]).substr(6));
        ASSERT_TRUE(chunk) << events[i];
        EXPECT_EQ(member(*chunk, "id").text, "chatcmpl-local");
        EXPECT_EQ(member(*chunk, "object").text, "chat.completion.chunk");
        EXPECT_EQ(member(*chunk, "model").text, "‘anything’");
        streamed += choice_text(*chunk, "delta");
    }
    EXPECT_EQ(streamed, text);
    EXPECT_TRUE(daemon_->wait_for_log("chat completion request"));
    EXPECT_TRUE(daemon_->wait_for_log("stream=Some(true)"));
    EXPECT_TRUE(daemon_->wait_for_log("stream=None"));
}

TEST_F(ChatAndLibrary, AClientThatLeavesMidStreamFreesTheGeneration)
{
    ASSERT_TRUE(start());
    {
        // A budget that would keep the only generation slot busy far longer
        // than the client below waits.
        cv_testing::EventStream stream(port_, chat(R"(,"max_tokens":200000,"stream":true)"));
        ASSERT_TRUE(stream.next().value_or("").starts_with("data: {"));
    }
    const auto next = send(chat(R"(,"max_tokens":2)"));
    EXPECT_EQ(next.status, 200u) << next.body;
}

// The JSON body of a chat request with `messages` (a JSON array) and `extra`.
HttpRequest chat_with(std::string_view messages, std::string_view extra)
{
    return json_post("/v1/chat/completions",
                     fmt::format(R"({{"model":"m","messages":{},"temperature":0{}}})", messages, extra));
}

std::uint64_t usage_of(const json::Value& answer, std::string_view key)
{
    const json::Value& usage = member(answer, "usage");
    const json::Value& count =
        key == "cached_tokens" ? member(member(usage, "prompt_tokens_details"), key) : member(usage, key);
    return count.text.empty() ? 0 : std::stoull(count.text);
}

TEST_F(ChatAndLibrary, ALaterTurnReusesTheHistoryAndAnswersReportTheirTokens)
{
    ASSERT_TRUE(start());
    const std::string first_turn = R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Say hello"}])";
    const auto first = send(chat_with(first_turn, R"(,"max_tokens":6)"));
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto first_answer = json::parse(first.body).value();
    EXPECT_EQ(usage_of(first_answer, "completion_tokens"), 6u);
    // The tiny model never ends an answer of its own accord: the budget cut it.
    EXPECT_EQ(member(member(first_answer, "choices").items.at(0), "finish_reason").text, "length");
    EXPECT_EQ(usage_of(first_answer, "total_tokens"),
              usage_of(first_answer, "prompt_tokens") + usage_of(first_answer, "completion_tokens"));

    // The tiny model's reply may be blank, which a request may not carry.
    const std::string second_turn =
        R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Say hello"},)"
        R"({"role":"assistant","content":"Hello there."},{"role":"user","content":"Again"}])";
    const auto second = send(chat_with(second_turn, R"(,"max_tokens":6)"));
    ASSERT_EQ(second.status, 200u) << second.body;
    const auto second_answer = json::parse(second.body).value();
    EXPECT_GE(usage_of(second_answer, "cached_tokens"), usage_of(first_answer, "prompt_tokens"));
    EXPECT_GT(usage_of(second_answer, "prompt_tokens"), usage_of(second_answer, "cached_tokens"));

    // Streamed and asked for usage: the finish chunk, then the usage chunk.
    cv_testing::EventStream stream(
        port_, chat_with(second_turn, R"(,"max_tokens":6,"stream":true,"stream_options":{"include_usage":true})"));
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back(), "data: [DONE]");
    const auto finish = json::parse(std::string_view(events[events.size() - 3]).substr(6)).value();
    EXPECT_EQ(member(member(finish, "choices").items.at(0), "finish_reason").text, "length");
    const auto usage = json::parse(std::string_view(events[events.size() - 2]).substr(6)).value();
    EXPECT_TRUE(member(usage, "choices").items.empty());
    EXPECT_EQ(usage_of(usage, "prompt_tokens"), usage_of(second_answer, "prompt_tokens"));
    EXPECT_EQ(usage_of(usage, "cached_tokens"), usage_of(second_answer, "prompt_tokens") - 1);
    EXPECT_EQ(usage_of(usage, "completion_tokens"), 6u);
}

TEST_F(ChatAndLibrary, OneRequestTakesNoMoreThanTheContextAndItsMemoryComesBack)
{
    ASSERT_TRUE(start_releasing_when_idle());
    const std::string hello = R"([{"role":"user","content":"Say hello"}])";
    // Idle size: after a small answer, once its context has been freed. The
    // first release frees the warm-up's context, so the second is the answer's.
    ASSERT_TRUE(wait_for_log_count("idle context freed", 1));
    ASSERT_EQ(send(chat_with(hello, R"(,"max_tokens":2)")).status, 200u);
    ASSERT_TRUE(wait_for_log_count("idle context freed", 2));
    const std::size_t idle = footprint().resident_bytes;

    // A budget far beyond the context, and beyond every 32-bit signed count:
    // the answer ends where the context does.
    const auto huge = send(chat_with(hello, R"(,"max_tokens":2147483648)"));
    ASSERT_EQ(huge.status, 200u) << huge.body;
    const auto cut = json::parse(huge.body).value();
    EXPECT_EQ(usage_of(cut, "total_tokens"), 1024u);
    EXPECT_EQ(member(member(cut, "choices").items.at(0), "finish_reason").text, "length");

    std::string words;
    for (int i = 0; i < 5000; ++i) words += "word ";
    const auto refused = send(chat_with(R"([{"role":"user","content":")" + words + R"("}])", ""));
    EXPECT_EQ(refused.status, 400u);
    const auto error = json::parse(refused.body).value();
    EXPECT_EQ(member(member(error, "error"), "code").text, "context_length_exceeded");
    EXPECT_NE(member(member(error, "error"), "message").text.find("in a context of 1024 tokens"), std::string::npos)
        << refused.body;

    // Once idle again, the memory goes back to the system.
    if (cv_testing::address_sanitizer) GTEST_SKIP() << cv_testing::quarantine_skip;
    EXPECT_LE(resident_back_near(idle), near_idle(idle)) << "idle " << idle << " bytes";
}

// The embeddings context holds a row of logits over the whole vocabulary for
// every token of its largest batch: hundreds of megabytes, kept within bounds
// by batches of at most 512 tokens, and given back once the model idles.
TEST_F(ChatAndLibrary, TheEmbeddingsMemoryIsBoundedAndComesBackWhenTheModelIdles)
{
    if (cv_testing::address_sanitizer) GTEST_SKIP() << cv_testing::quarantine_skip;
    ASSERT_TRUE(start_releasing_when_idle());
    ASSERT_TRUE(daemon_->wait_for_log("idle context freed"));  // the warm-up's
    const std::size_t idle = footprint().resident_bytes;

    // Embeds `count` inputs; the resident size after it, and their tokens.
    const auto embed = [&](int count) {
        std::string inputs;
        for (int i = 0; i < count; ++i) {
            inputs +=
                fmt::format(R"({}"river number {} by the harbour, where the boats come in at night")", i ? "," : "", i);
        }
        const auto embedded = send(json_post("/v1/embeddings", R"({"model":"any","input":[)" + inputs + "]}"));
        EXPECT_EQ(embedded.status, 200u) << embedded.body;
        const auto answer = json::parse(embedded.body).value_or(json::Value{});
        const std::string tokens = member(member(answer, "usage"), "prompt_tokens").text;
        return std::pair{footprint().resident_bytes, tokens.empty() ? 0 : std::stoul(tokens)};
    };
    const auto [one_batch, one_batch_tokens] = embed(28);
    ASSERT_LE(one_batch_tokens, 512u) << "the first request should fit one batch";
    const auto [batches, tokens] = embed(64);
    ASSERT_GT(tokens, 2 * one_batch_tokens) << "the second request should take more than two batches";
    const std::string sizes =
        fmt::format("idle {} bytes, {} after one batch, {} after {} tokens", idle, one_batch, batches, tokens);

    // The context is a real part of the process, so its return below says something.
    ASSERT_GT(one_batch, near_idle(idle)) << sizes;
    // Its batches of up to 512 tokens hold about what the first request's one
    // batch did; in one batch, its logits would take over twice as much.
    EXPECT_LT(batches, idle + (one_batch - idle) * 3 / 2) << sizes;

    EXPECT_LE(resident_back_near(idle), near_idle(idle)) << sizes;
}

// The tiny model, claiming a training context of two billion positions.
fs::path model_trained_for_a_huge_context(const fs::path& model, const fs::path& dir)
{
    std::string bytes = cv_common::read_file(model).value();
    const std::string key = "qwen2.context_length";
    const std::uint32_t huge = 2'000'000'000;
    // The key, then its 4-byte type, then the number.
    bytes.replace(bytes.find(key) + key.size() + 4, sizeof huge, reinterpret_cast<const char*>(&huge), sizeof huge);
    const auto path = dir / "huge-context.gguf";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A number field of the first log line that holds `message`.
std::uint64_t logged_number(const std::string& log, std::string_view message, std::string_view field)
{
    const auto line = log.find(message);
    const auto at = log.find(std::string(field) + "=", line);
    if (line == std::string::npos || at == std::string::npos) return 0;
    return std::stoull(log.substr(at + field.size() + 1));
}

// Without CV_LLAMA_CONTEXT the ceiling is what half of the free memory holds,
// not the training context; CV_LLAMA_CONTEXT still says otherwise.
TEST_F(ChatAndLibrary, TheContextCeilingStaysWithinMemoryUnlessSetOtherwise)
{
    model_ = model_trained_for_a_huge_context(model_, home_.path());
    ASSERT_TRUE(start());
    ASSERT_TRUE(daemon_->wait_for_log("Corvane daemon ready"));
    const std::string log = home_.log_text();
    const auto ceiling = logged_number(log, "context ceiling", "positions");
    EXPECT_EQ(logged_number(log, "context ceiling", "training_context"), 2'000'000'000u) << log;
    EXPECT_EQ(logged_number(log, "context ceiling", "fits_in_memory"), ceiling) << log;
    EXPECT_GE(ceiling, 512u);
    // 256 bytes of keys and values a position; half of this machine's memory at most.
    EXPECT_LE(ceiling * 256, static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 2) << log;
    EXPECT_EQ(logged_number(log, "Corvane daemon ready", "context_ceiling"), ceiling) << log;

    ASSERT_TRUE(start({.env = {{"CV_LLAMA_CONTEXT", "8192"}}}));
    ASSERT_TRUE(daemon_->wait_for_log("context_ceiling=8192")) << home_.log_text();
}

// The smallest ceiling the settings allow, no larger than the prompt batch,
// must not make every request start a fresh context: the second of two equal
// requests reuses the first's prompt.
TEST_F(ChatAndLibrary, ASmallContextSettingStillReusesThePrompt)
{
    ASSERT_TRUE(start({.env = {{"CV_LLAMA_CONTEXT", "512"}, {"CV_LLAMA_PARALLEL", "1"}}}));
    const std::string hello = R"([{"role":"user","content":"Say hello"}])";
    ASSERT_EQ(send(chat_with(hello, R"(,"max_tokens":2)")).status, 200u);
    const auto again = send(chat_with(hello, R"(,"max_tokens":2)"));
    ASSERT_EQ(again.status, 200u) << again.body;
    const auto answer = json::parse(again.body).value();
    EXPECT_EQ(usage_of(answer, "cached_tokens"), usage_of(answer, "prompt_tokens") - 1) << again.body;
}

TEST_F(ChatAndLibrary, ARemoveWhoseBodyCannotBeReadRemovesNothing)
{
    ASSERT_TRUE(start());
    const auto imported = send(json_post("/v1/model-library/import", R"({"path":")" + model_.string() + R"("})"));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const auto entry = json::parse(imported.body).value();
    const std::string target = "/v1/model-library/" + member(entry, "id").text + "/remove";
    const fs::path file = member(entry, "path").text;

    const struct {
        std::string content_type;
        std::string body;
        unsigned status;
    } refused[] = {
        // What `curl -d` sends unless told otherwise.
        {"application/x-www-form-urlencoded", R"({"delete_file": false})", 415},
        {"application/json", R"({"delete_file":false,})", 400},
        {"application/json", R"({"delete_file":"false"})", 422},
        {"application/json", R"({"delete_file":0})", 422},
    };
    for (const auto& [content_type, body, status] : refused) {
        const auto response =
            send({.method = "POST", .target = target, .headers = {{"content-type", content_type}}, .body = body});
        EXPECT_EQ(response.status, status) << body;
        EXPECT_TRUE(response.body.starts_with(R"({"error":{"message":"invalid JSON request body: )")) << response.body;
        EXPECT_TRUE(fs::exists(file)) << body;
    }
    EXPECT_NE(send({.target = "/v1/model-library"}).body.find(member(entry, "id").text), std::string::npos);

    // No body at all: the entry goes, and its file with it.
    const auto removed = send({.method = "POST", .target = target});
    EXPECT_EQ(removed.status, 200u) << removed.body;
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ChatAndLibrary, LibraryChangesLeaveTheServedModelServing)
{
    // The library's default is what the daemon serves when given no model.
    const fs::path models_dir = home_.models_dir();
    auto served = cv_models::ModelRegistry(models_dir).import_model(model_, "Served", false);
    ASSERT_TRUE(served) << served.error().message();
    ASSERT_TRUE(start({.with_model = false}));

    const auto imported =
        send(json_post("/v1/model-library/import", R"({"path":")" + model_.string() + R"(","name":"Spare"})"));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const auto spare = json::parse(imported.body);
    ASSERT_TRUE(spare);
    const std::string spare_id = member(*spare, "id").text;
    EXPECT_EQ(member(*spare, "path").text, (models_dir / member(*spare, "file_name").text).string());
    EXPECT_EQ(member(*spare, "source_url").kind, json::Kind::null);

    const auto renamed = send(json_post("/v1/model-library/" + spare_id + "/rename", R"({"name":"Spare Two"})"));
    EXPECT_NE(renamed.body.find(R"("name":"Spare Two")"), std::string::npos) << renamed.body;
    EXPECT_EQ(send(json_post("/v1/model-library/" + spare_id + "/default", "")).status, 200u);

    // Removing the served model deletes its file; the loaded model answers on.
    const auto removed = send(json_post("/v1/model-library/" + served->id + "/remove", ""));
    EXPECT_EQ(removed.status, 200u) << removed.body;
    EXPECT_FALSE(fs::exists(served->path));
    EXPECT_EQ(send(chat(R"(,"max_tokens":3)")).status, 200u);

    const auto kept = send(json_post("/v1/model-library/" + spare_id + "/remove", R"({"delete_file": false})"));
    EXPECT_EQ(kept.status, 200u) << kept.body;
    EXPECT_TRUE(fs::exists(models_dir / member(*spare, "file_name").text));

    const auto listed = send({.target = "/v1/model-library"});
    EXPECT_EQ(listed.body, R"({"object":"list","default_model_id":null,"data":[]})");
    EXPECT_EQ(send(chat(R"(,"max_tokens":3)")).status, 200u);
}

}  // namespace
