/*
 * Tests the request decoder on accepted and refused documents, and checks that the writers keep
 * declaration order and escape strings. Each refusal is matched by message prefix, so a reader's
 * message may add detail after it.
 */
#include "cv_llama/chat.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv_llama {
namespace {

namespace json = cv_common::json;

// Decodes a whole document into a request and passes the reader's error through unchanged.
json::Decoded<ChatCompletionRequest> read_request(std::string_view text)
{
    ChatCompletionRequest request;
    if (auto status = json::read_document(text, request); !status) return std::unexpected(status.error());
    return request;
}

TEST(ChatCompletionRequestJson, ReadsKnownKeysAndIgnoresOthers)
{
    // The keys name and user are unknown and ignored. A null temperature leaves it empty, and
    // max_tokens 0 is kept rather than treated as absent.
    const auto request =
        read_request(R"({"model":"m","top_p":0.5,"messages":[{"role":"user","content":"Hi","name":"ann"}],)"
                     R"("temperature":null,"max_tokens":0,"stream":true,"user":"u"})");
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(request->model, "m");
    ASSERT_EQ(request->messages.size(), 1u);
    EXPECT_EQ(request->messages[0].role, "user");
    EXPECT_EQ(request->messages[0].content, "Hi");
    EXPECT_FALSE(request->temperature);
    EXPECT_EQ(request->max_tokens, 0u);
    EXPECT_EQ(request->stream, true);

    // 4294967295 is the largest uint32 and is accepted. A null stream leaves the optional empty.
    const auto full =
        read_request(R"({"model":"m","messages":[],"temperature":1,"max_tokens":4294967295,"stream":null})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->temperature, 1.0f);
    EXPECT_EQ(full->max_tokens, 4294967295u);
    EXPECT_FALSE(full->stream);
}

TEST(ChatCompletionRequestJson, RefusesMalformedRequests)
{
    struct Case {
        const char* json;
        const char* message;  // the reader's message, or a prefix of it
    };
    // 4294967296 is one past the uint32 range, so it fails as an invalid value, while 1.5 fails as
    // an invalid type. Array content without tool calls is refused.
    const Case cases[] = {
        {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
        {R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
        {R"({"model":"m","model":"n","messages":[]})", "duplicate field `model` at line 1 column 20"},
        {R"({"model":"m","messages":[{"role":"user"}]})", "messages[0]: missing field `content`"},
        {R"({"model":"m","messages":[{"content":"x"}]})", "messages[0]: missing field `role`"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
         "messages[0].content: invalid type"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", "max_tokens: invalid"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})", "max_tokens: invalid type"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})", "max_tokens: invalid value"},
        {R"({"model":"m","messages":[],"stream":"yes"})", "stream: invalid type"},
        {R"({"model":"m","messages":[],"temperature":"hot"})", "temperature: invalid type"},
    };
    for (const Case& c : cases) {
        const auto request = read_request(c.json);
        ASSERT_FALSE(request) << c.json;
        EXPECT_TRUE(request.error().text_with_path().starts_with(c.message))
            << c.json << " gave " << request.error().text_with_path();
    }
}

template <class Record>
std::string json_of(const Record& record)
{
    json::Writer writer;
    write_json(writer, record);
    return writer.take();
}

TEST(ChatJson, WritesKeysInDeclarationOrder)
{
    // The embedded quotes come back escaped, and only role and content appear, because there are
    // no tool calls.
    EXPECT_EQ(json_of(ChatMessage{"user", "Hi \"there\""}), R"({"role":"user","content":"Hi \"there\""})");
    EXPECT_EQ(json_of(RuntimeInfo{"llama.cpp", "tiny", "/m/tiny.gguf", "cpu", true}),
              R"({"runtime":"llama.cpp","model_id":"tiny","model_path":"/m/tiny.gguf","backend":"cpu","ready":true})");
    EXPECT_EQ(json_of(RuntimeInfo{"fake", "x", std::nullopt, "cpu", false}),
              R"({"runtime":"fake","model_id":"x","model_path":null,"backend":"cpu","ready":false})");
}

}  // namespace
}  // namespace cv_llama
