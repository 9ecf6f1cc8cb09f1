// The real corvane-daemon binary with the tiny generated model: whole and
// streamed chat answers, a client that leaves mid-stream, and the model
// library endpoints around the model being served.
#include "cv_common/json_value.hpp"
#include "cv_e2e/daemon.hpp"
#include "cv_e2e/http_client.hpp"
#include "cv_models/registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

namespace {

namespace fs = std::filesystem;
namespace json = cv_common::json;
using cv_e2e::Daemon;
using cv_e2e::HttpRequest;
using cv_e2e::HttpResponse;

HttpRequest json_post(std::string target, std::string body)
{
    return {.method = "POST", .target = std::move(target), .headers = {{"content-type", "application/json"}},
            .body = std::move(body)};
}

HttpRequest chat(std::string_view extra)
{
    return json_post("/v1/chat/completions",
                     fmt::format(R"({{"model":"‘anything’","messages":[{{"role":"user","content":"Say hello"}}]{}}})", extra));
}

const json::Value& member(const json::Value& object, std::string_view key)
{
    static const json::Value missing;
    for (const auto& m : object.members) {
        if (m.key == key) return m.value;
    }
    return missing;
}

// The text of the first choice's `path` (message.content or delta.content).
std::string choice_text(const json::Value& answer, std::string_view holder)
{
    const json::Value& choices = member(answer, "choices");
    if (choices.items.size() != 1) return "<no single choice>";
    return member(member(choices.items[0], holder), "content").text;
}

class ChatAndLibrary : public ::testing::Test {
protected:
    ChatAndLibrary() : port_(cv_e2e::free_loopback_port()), model_(cv_e2e::tiny_model(home_.path())) {}

    void start(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--port", std::to_string(port_)});
        daemon_.emplace(home_, args);
        ASSERT_TRUE(daemon_->wait_until_listening(port_)) << daemon_->err();
    }

    HttpResponse send(const HttpRequest& request) { return cv_e2e::http_request(port_, request); }

    cv_e2e::DaemonHome home_;
    std::uint16_t port_;
    fs::path model_;
    std::optional<Daemon> daemon_;
};

TEST_F(ChatAndLibrary, AWholeAnswerHoldsTheOnlyPermitAStreamGivesItBack)
{
    start({"--model", model_.string(), "--max-concurrent-requests", "1"});
    const std::string too_many =
        R"({"error":{"message":"too many concurrent requests","type":"rate_limit_error","code":"concurrency_limit_exceeded"}})";

    auto whole = std::async(std::launch::async, [&] { return send(chat(R"(,"temperature":0,"max_tokens":1000)")); });
    ASSERT_TRUE(daemon_->wait_for_log("stream=None"));
    const auto refused = send({.target = "/v1/models"});
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, too_many);
    EXPECT_EQ(whole.get().status, 200u);

    cv_e2e::EventStream stream(port_, chat(R"(,"temperature":0,"max_tokens":300,"stream":true)"));
    ASSERT_EQ(stream.head().status, 200u);
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(send({.target = "/v1/models"}).status, 200u);
}

TEST_F(ChatAndLibrary, StreamedDeltasConcatenateToTheWholeAnswer)
{
    start({"--model", model_.string()});
    const auto whole = send(chat(R"(,"temperature":0,"max_tokens":12)"));
    ASSERT_EQ(whole.status, 200u) << whole.body;
    const auto answer = json::parse(whole.body);
    ASSERT_TRUE(answer) << whole.body;
    EXPECT_EQ(member(*answer, "id").text, "chatcmpl-local");
    EXPECT_EQ(member(*answer, "model").text, "‘anything’");
    const std::string text = choice_text(*answer, "message");
    EXPECT_FALSE(text.empty());

    cv_e2e::EventStream stream(port_, chat(R"(,"temperature":0,"max_tokens":12,"stream":true)"));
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
    start({"--model", model_.string()});
    {
        // A budget that would keep the only generation slot busy far longer
        // than the client below waits.
        cv_e2e::EventStream stream(port_, chat(R"(,"max_tokens":200000,"stream":true)"));
        ASSERT_TRUE(stream.next().value_or("").starts_with("data: {"));
    }
    const auto next = send(chat(R"(,"max_tokens":2)"));
    EXPECT_EQ(next.status, 200u) << next.body;
}

TEST_F(ChatAndLibrary, LibraryChangesLeaveTheServedModelServing)
{
    // The library's default is what the daemon serves when given no model.
    const fs::path models_dir = home_.models_dir();
    auto served = cv_models::ModelRegistry(models_dir).import_model(model_, "Served", false);
    ASSERT_TRUE(served) << served.error().message();
    start({});

    const auto imported = send(json_post("/v1/model-library/import", R"({"path":")" + model_.string() + R"(","name":"Spare"})"));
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
