// The chat endpoint through a real server over a scripted runtime: the request
// rules in their order, the body failures, the whole and the streamed answer,
// failures, keep-alive, the concurrency limit and clients that go away.
#include "cv_testing/http_client.hpp"
#include "handlers/chat_completion.hpp"
#include "scripted_server.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace {

using namespace std::chrono_literals;
using cv_api::testing::error_json;
using cv_api::testing::Script;
using cv_api::testing::ScriptedRuntime;
using cv_llama::ChatCompletionRequest;
using cv_llama::ChatMessage;
using cv_testing::HttpRequest;

// `created` is the clock's; everything else of a body is fixed.
std::string with_created_zero(const std::string& json)
{
    // Static, so the pattern compiles once. Every "created":N in the text is replaced, one per
    // event when applied to stream events.
    static const std::regex created(R"("created":\d+)");
    return std::regex_replace(json, created, R"("created":0)");
}

// Passing std::nullopt sends no content-type header at all, which the 415 case relies on.
HttpRequest chat_post(std::string body, std::optional<std::string> content_type = "application/json")
{
    HttpRequest request{.method = "POST", .target = "/v1/chat/completions", .headers = {}, .body = std::move(body)};
    if (content_type) request.headers.emplace_back("content-type", *content_type);
    return request;
}

constexpr std::string_view hello_messages = R"("messages":[{"role":"user","content":"hi"}])";

// The extra text must begin with a comma. Example: chat_body(R"(,"stream":true)") gives
// {"model":"anything","messages":[{"role":"user","content":"hi"}],"stream":true}.
std::string chat_body(std::string_view extra = "", std::string_view model = "anything")
{
    return fmt::format(R"({{"model":"{}",{}{}}})", model, hello_messages, extra);
}

// Each case pairs a request with the first message validate_chat_request should report, or nothing
// when the request is acceptable. Cases that break several rules show which rule wins.
TEST(ValidateChatRequest, ReportsTheFirstBrokenRuleInOrder)
{
    const auto request = [](std::string model, std::vector<ChatMessage> messages, std::optional<float> temperature = {},
                            std::optional<std::uint32_t> max_tokens = {}) {
        // Leaves every field after max_tokens unset, so only model, messages, temperature and
        // max_tokens affect these cases.
        return ChatCompletionRequest{std::move(model), std::move(messages), temperature, max_tokens, std::nullopt};
    };
    const ChatMessage ok{"user", "hi"};
    const float inf = std::numeric_limits<float>::infinity();
    // The order the cases pin down is model, then messages, then every role, then blank content in
    // any message, then NUL bytes, then max_tokens, then temperature. A model of spaces, U+3000
    // and a tab counts as missing, and a no-break space as a role counts as empty. Temperatures
    // 0.0 and 2.0 and a max_tokens of 1 pass, while 2.01, -0.5, infinity and NaN fail.
    const struct {
        ChatCompletionRequest request;
        std::optional<std::string_view> message;
    } cases[] = {
        {request("m", {ok}), std::nullopt},
        {request("m", {ok}, 0.0f, 1), std::nullopt},
        {request("m", {ok}, 2.0f), std::nullopt},
        {request(" \u3000\t", {ok}), "model is required"},
        {request("", {}, 9.0f, 0), "model is required"},
        {request("m", {}, 9.0f, 0), "messages must not be empty"},
        // Every role is checked before any content.
        {request("m", {{"user", ""}, {"\u00a0", "x"}}), "message role must not be empty"},
        {request("m", {ok, {"user", " \n"}}, 9.0f, 0), "message content must not be empty"},
        {request("m", {{"user", std::string("a\0b", 3)}, {"user", " "}}), "message content must not be empty"},
        {request("m", {ok, {"user", std::string("a\0", 2)}}, 9.0f, 0),
         "message content must not contain a NUL character"},
        {request("m", {ok}, 9.0f, 0), "max_tokens must be greater than zero"},
        {request("m", {ok}, 2.01f), "temperature must be between 0.0 and 2.0"},
        {request("m", {ok}, -0.5f), "temperature must be between 0.0 and 2.0"},
        {request("m", {ok}, inf), "temperature must be between 0.0 and 2.0"},
        {request("m", {ok}, std::nanf("")), "temperature must be between 0.0 and 2.0"},
    };
    // The streamed text names the expected message, or "acceptable", so a failing case can be told
    // apart.
    for (const auto& [chat, message] : cases) {
        EXPECT_EQ(cv_api::validate_chat_request(chat), message) << (message ? *message : "acceptable");
    }
}

// The fields are decoded from JSON text, as a client would send them, so they pass through the
// same reader as a real body before validation.
TEST(ValidateChatRequest, NamesTheFieldAndItsRangeForTheSamplingControlsFormatsAndTools)
{
    // A minimal valid tool declaration, reused by the tools and tool_choice cases.
    constexpr std::string_view tool = R"({"type":"function","function":{"name":"get_weather","parameters":{}}})";
    // The acceptable cases at the top show values that pass: top_k 0, top_p 1, min_p 0, four stop
    // strings, repeat_penalty 2, logit_bias -100, and tool_choice as an object, "required" or with
    // parallel_tool_calls false. Each failing case changes one field and expects the message
    // naming that field and its range.
    const struct {
        std::string fields;
        std::optional<std::string_view> message;
    } cases[] = {
        {R"("n":1,"seed":7,"top_k":0,"top_p":1,"min_p":0,"stop":"x","logit_bias":{"5":-100})", std::nullopt},
        {R"("max_completion_tokens":5,"stop":["a","b","c","d"],"repeat_penalty":2)", std::nullopt},
        {R"("response_format":{"type":"json_schema","json_schema":{"name":"a","schema":{"type":"object"}}})",
         std::nullopt},
        {R"("response_format":{"type":"text"})", std::nullopt},
        {fmt::format(R"("tools":[{}],"tool_choice":{{"type":"function","function":{{"name":"get_weather"}}}})", tool),
         std::nullopt},
        {fmt::format(R"("tools":[{}],"tool_choice":"required","parallel_tool_calls":false)", tool), std::nullopt},
        {R"("n":2)", "n must be 1"},
        {R"("max_completion_tokens":0)", "max_completion_tokens must be greater than zero"},
        {R"("top_p":1.5)", "top_p must be between 0.0 and 1.0"},
        {R"("min_p":-0.1)", "min_p must be between 0.0 and 1.0"},
        {R"("presence_penalty":2.5)", "presence_penalty must be between -2.0 and 2.0"},
        {R"("frequency_penalty":-3)", "frequency_penalty must be between -2.0 and 2.0"},
        {R"("repeat_penalty":0)", "repeat_penalty must be greater than 0.0 and at most 2.0"},
        {R"("logit_bias":{"x":1})", "logit_bias keys must be token ids"},
        {R"("logit_bias":{"1":101})", "logit_bias values must be between -100 and 100"},
        {R"("stop":["a","b","c","d","e"])", "stop must be a string or a list of up to 4 strings"},
        {R"("stop":"")", "stop strings must not be empty"},
        {R"("response_format":{"type":"xml"})",
         R"(response_format.type must be "text", "json_object" or "json_schema")"},
        {R"("response_format":{"type":"json_schema","json_schema":{"name":"a"}})",
         "response_format.json_schema.schema must be a JSON schema object"},
        {R"("tools":[{"type":"retrieval","function":{"name":"f"}}])", R"(tools[0].type must be "function")"},
        {fmt::format(R"("tools":[{},{{"type":"function","function":{{"name":"two words"}}}}])", tool),
         "tools[1].function.name must be 1 to 64 letters, digits, underscores or dashes"},
        {R"("tools":[{"type":"function","function":{"name":"f","parameters":[]}}])",
         "tools[0].function.parameters must be a JSON schema object"},
        {R"("tool_choice":"required")", R"(tool_choice "required" needs tools)"},
        {fmt::format(R"("tools":[{}],"tool_choice":"any")", tool),
         R"(tool_choice must be "none", "auto", "required" or a function)"},
        {fmt::format(R"("tools":[{}],"tool_choice":{{"type":"function","function":{{"name":"f"}}}})", tool),
         "tool_choice.function.name `f` is not a declared tool"},
    };
    for (const auto& [fields, message] : cases) {
        // A fresh request for each case, so nothing decoded for one case carries into the next.
        ChatCompletionRequest chat;
        const auto read =
            cv_common::json::read_document(fmt::format(R"({{"model":"m",{},{}}})", hello_messages, fields), chat);
        // Stops at a case the reader itself refuses, so the expectation below judges only
        // validation.
        ASSERT_TRUE(read) << fields << ": " << read.error().text();
        EXPECT_EQ(cv_api::validate_chat_request(chat), message) << fields;
    }
}

// Earlier calls' arguments are JSON within the body's depth, or the request
// is refused naming the message: a model's template parses them.
TEST(ValidateChatRequest, ToolCallArgumentsMustBeJsonWithinTheBodysDepth)
{
    // The fault sits in the second call of the second assistant message.
    const auto with_arguments = [](std::string arguments) {
        ChatCompletionRequest chat;
        chat.model = "m";
        chat.messages = {{"user", "hi"}, {"assistant", ""}, {"tool", "ok"}, {"assistant", ""}};
        chat.messages[1].tool_calls = {{"call_0", "function", {"f", "{}"}}};
        // The first assistant message's call is valid, so only the call at
        // messages[3].tool_calls[1], with zero-based indices, can produce the message the cases
        // expect.
        chat.messages[3].tool_calls = {{"call_1", "function", {"f", "{}"}},
                                       {"call_2", "function", {"f", std::move(arguments)}}};
        return chat;
    };
    // 128 nested arrays pass. 129 fail with the error at column 130, and so do 100000, so the
    // error is placed where the limit is crossed, whatever the depth beyond it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string just_deep_enough = std::string(128, '[') + std::string(128, ']');
    const struct {
        std::string arguments;
        std::optional<std::string_view> message;
    } cases[] = {
        {R"({"city":"Oslo"})", std::nullopt},
        {just_deep_enough, std::nullopt},
        {"[" + just_deep_enough + "]",
         "messages[3].tool_calls[1].function.arguments is not valid JSON: recursion limit exceeded at line 1 column "
         "130"},
        {deep,
         "messages[3].tool_calls[1].function.arguments is not valid JSON: recursion limit exceeded at line 1 column "
         "130"},
        {R"({"city":)", "messages[3].tool_calls[1].function.arguments is not valid JSON: "},
        {"", "messages[3].tool_calls[1].function.arguments is not valid JSON: "},
    };
    // Only a prefix is compared. After "is not valid JSON: " comes the reader's own text, which
    // the truncated and empty cases leave unchecked.
    for (const auto& [arguments, message] : cases) {
        const auto problem = cv_api::validate_chat_request(with_arguments(arguments));
        if (!message) {
            EXPECT_EQ(problem, std::nullopt) << arguments.substr(0, 40);
            continue;
        }
        ASSERT_TRUE(problem) << arguments.substr(0, 40);
        EXPECT_TRUE(problem->starts_with(*message)) << *problem;
    }
}

// An assistant message whose content is null but which carries tool_calls is accepted. Its
// arguments are kept as the unescaped JSON text, and the tool message's tool_call_id is read.
TEST(ValidateChatRequest, AMessageThatCallsToolsMayGoWithoutContent)
{
    ChatCompletionRequest chat;
    const auto read = cv_common::json::read_document(
        R"({"model":"m","messages":[{"role":"user","content":"Weather?"},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
        R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
        R"({"role":"tool","tool_call_id":"call_1","content":"sunny"}]})",
        chat);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(cv_api::validate_chat_request(chat), std::nullopt);
    ASSERT_EQ(chat.messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(chat.messages[1].tool_calls[0].function.arguments, R"({"city":"Oslo"})");
    EXPECT_EQ(chat.messages[2].tool_call_id, "call_1");
}

// Each test starts its own ScriptedServer. Keep-alive defaults to 10ms, so a silent stream soon
// carries ":" comment events.
class ChatEndpoint : public ::testing::Test {
protected:
    void start(Script script, cv_config::EngineConfig config = {},
               cv_api::ServerTimeouts timeouts = {.event_keep_alive = 10ms})
    {
        // emplace lets each test choose the script, config and timeouts. The optional destroys the
        // server when the fixture is torn down.
        server_.emplace(std::move(script), std::move(config), timeouts);
    }

    std::uint16_t port() const { return server_->port(); }
    ScriptedRuntime& runtime() { return server_->runtime(); }
    cv_testing::HttpResponse post(const HttpRequest& request) { return cv_testing::http_request(port(), request); }

    std::optional<cv_api::testing::ScriptedServer> server_;
};

TEST_F(ChatEndpoint, RefusedBodiesAreEnvelopedWithTheirStatusAndCode)
{
    cv_config::EngineConfig config;
    config.max_request_bytes = 200;
    start({.pieces = {"x"}}, config);
    // Pads a body to exactly max_request_bytes. The filler length is 200 minus the length of the
    // same body with an empty pad, so adding one space in the cases below crosses the limit.
    const std::string at_limit =
        chat_body(R"(,"pad":")" + std::string(200 - chat_body(R"(,"pad":"")").size(), 'p') + "\"");
    ASSERT_EQ(at_limit.size(), 200u);
    // A body of exactly the limit is served, so the limit is inclusive.
    EXPECT_EQ(post(chat_post(at_limit)).status, 200u);

    // The cases follow read_json_body's order of checks. A missing or non-application content type
    // gives 415, one byte over the limit gives 413 with code request_too_large, a truncated
    // document gives 400, and a wrong shape or an out-of-range u32 gives 422.
    const struct {
        HttpRequest request;
        unsigned status;
        std::string_view code;
        std::string_view text;
    } cases[] = {
        {chat_post(chat_body(), std::nullopt), 415, "invalid_json",
         "Expected request with `Content-Type: application/json`"},
        {chat_post(chat_body(), "text/json"), 415, "invalid_json",
         "Expected request with `Content-Type: application/json`"},
        {chat_post(at_limit + " "), 413, "request_too_large",
         "Failed to buffer the request body: length limit exceeded"},
        {chat_post(R"({"model":"m","messages":[)"), 400, "invalid_json",
         "Failed to parse the request body as JSON: expected value at line 1 column 25"},
        {chat_post(R"({"model":"m","messages":[{"role":"user"}]})"), 422, "invalid_json",
         "Failed to deserialize the JSON body into the target type: messages[0]: missing field `content` at line 1 "
         "column 40"},
        {chat_post(R"([1])"), 422, "invalid_json",
         "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
         "ChatCompletionRequest at line 1 column 3"},
        {chat_post(chat_body(R"(,"max_tokens":-1)")), 422, "invalid_json",
         "Failed to deserialize the JSON body into the target type: max_tokens: invalid value: integer `-1`, "
         "expected u32 at line 1 column 79"},
    };
    for (const auto& [request, status, code, text] : cases) {
        const auto response = post(request);
        EXPECT_EQ(response.status, status) << text;
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(response.body,
                  error_json("invalid JSON request body: " + std::string(text), "invalid_request_error", code));
    }
    // Only the at-limit body reached the runtime, so each refused body stopped before generation.
    EXPECT_EQ(runtime().requests().size(), 1u);
}

// The out-of-range temperature passes decoding and fails validation with 400 and code
// invalid_request. With stream true the failure is still a plain JSON envelope, not an event
// stream.
TEST_F(ChatEndpoint, ValidationFailuresAreEnvelopedAlsoForStreams)
{
    start({.pieces = {"x"}});
    for (const char* stream : {"false", "true"}) {
        const auto response = post(
            chat_post(fmt::format(R"({{"model":"m",{},"temperature":1e39,"stream":{}}})", hello_messages, stream)));
        EXPECT_EQ(response.status, 400u);
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(response.body,
                  error_json("temperature must be between 0.0 and 2.0", "invalid_request_error", "invalid_request"));
    }
    // Validation refuses both requests before the runtime is asked for anything.
    EXPECT_TRUE(runtime().requests().empty());
}

TEST_F(ChatEndpoint, AnswersWholeUnlessStreamIsTrueAndFillsDefaults)
{
    cv_config::EngineConfig config;
    config.temperature_default = 0.25f;
    config.max_tokens_default = 77;
    start({.pieces = {"Hel", "lo"}, .usage = {.prompt_tokens = 9, .cached_tokens = 4, .completion_tokens = 2}}, config);
    // A missing, false or null stream field each gives a whole JSON answer.
    for (const char* stream : {"", R"(,"stream":false)", R"(,"stream":null)"}) {
        // The model name holds non-ASCII quotes and is echoed back byte for byte.
        const auto response = post(chat_post(chat_body(stream, "‘anything’")));
        EXPECT_EQ(response.status, 200u) << stream;
        EXPECT_EQ(response.header("content-type"), "application/json");
        // total_tokens is prompt plus completion, 9 + 2 = 11, and cached_tokens goes into
        // prompt_tokens_details.
        EXPECT_EQ(with_created_zero(response.body),
                  R"({"id":"chatcmpl-local","object":"chat.completion","created":0,"model":"‘anything’","choices":)"
                  R"([{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11,)"
                  R"("prompt_tokens_details":{"cached_tokens":4}}})");
    }
    const auto given = post(chat_post(chat_body(R"(,"temperature":1.5,"max_tokens":3)")));
    EXPECT_EQ(given.status, 200u);

    // Three requests leave temperature and max_tokens out and get the configured 0.25 and 77. The
    // fourth gives its own values, which pass through unchanged along with the message text.
    const auto requests = runtime().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].temperature, 0.25f);
    EXPECT_EQ(requests[0].max_tokens, 77u);
    EXPECT_EQ(requests[3].temperature, 1.5f);
    EXPECT_EQ(requests[3].max_tokens, 3u);
    EXPECT_EQ(requests[3].messages.front().content, "hi");
}

TEST_F(ChatEndpoint, RuntimeFailureOfAWholeAnswerIs500)
{
    start({.failure = "llama.cpp decode failed"});
    const auto response = post(chat_post(chat_body()));
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, error_json("llama.cpp decode failed", "internal_error", "runtime_error"));
}

// The context_length_exceeded failure code turns into 400 with type invalid_request_error instead
// of 500. The streamed request reports it as one data event and then [DONE].
TEST_F(ChatEndpoint, APromptWithoutRoomForAnAnswerIs400ContextLengthExceeded)
{
    const std::string message =
        "the prompt has 70 tokens, which leaves no room for an answer in a context of 64 tokens";
    start({.failure = message, .failure_code = "context_length_exceeded"});
    const auto response = post(chat_post(chat_body()));
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, error_json(message, "invalid_request_error", "context_length_exceeded"));

    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
    std::vector<std::string> events = stream.rest();
    // Keep-alive comment events arrive depending on timing, so they are removed before the data
    // events are compared.
    std::erase(events, ":");
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "data: " + error_json(message, "invalid_request_error", "context_length_exceeded"), "data: [DONE]"}));
}

// With a full queue both modes answer 503 with retry-after 1 and the server_error overloaded
// envelope. A stream is therefore refused outright instead of opening with a 200 head.
TEST_F(ChatEndpoint, AFullQueueIs503OverloadedWithRetryAfterWholeAndStreamed)
{
    const std::string body = error_json(std::string(cv_llama::overloaded_text), "server_error", "overloaded");
    // A whole answer learns it from the runtime's refusal, a stream before its head.
    start({.failure = std::string(cv_llama::overloaded_text), .failure_code = "overloaded", .queue_full = true});
    for (const std::string& extra : {std::string(), std::string(R"(,"stream":true)")}) {
        const auto response = post(chat_post(chat_body(extra)));
        EXPECT_EQ(response.status, 503u) << extra;
        EXPECT_EQ(response.header("retry-after"), "1") << extra;
        EXPECT_EQ(response.body, body) << extra;
    }
}

// The usage chunk comes after the finish chunk, with an empty choices list. Its total is 9 + 1 =
// 10, and cached_tokens 8 sits in prompt_tokens_details.
TEST_F(ChatEndpoint, AStreamAskedForUsageEndsWithTheFinishChunkAndTheUsageChunk)
{
    start({.pieces = {"Hi"}, .usage = {.prompt_tokens = 9, .cached_tokens = 8, .completion_tokens = 1}});
    const auto events_for = [&](std::string_view options) {
        cv_testing::EventStream stream(port(),
                                       chat_post(chat_body(std::string(R"(,"stream":true)") + std::string(options))));
        std::vector<std::string> events = stream.rest();
        std::erase(events, ":");
        for (auto& event : events) event = with_created_zero(event);
        return events;
    };
    const std::string head =
        R"(data: {"id":"chatcmpl-local","object":"chat.completion.chunk","created":0,"model":"anything",)";
    const std::string piece =
        head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})";
    const std::string finish = head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
    EXPECT_EQ(events_for(R"(,"stream_options":{"include_usage":true})"),
              (std::vector<std::string>{
                  piece, finish,
                  head + R"("choices":[],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10,)"
                         R"("prompt_tokens_details":{"cached_tokens":8}}})",
                  "data: [DONE]"}));
    // Without the option, or with it false, the stream has no usage chunk.
    for (const char* options :
         {"", R"(,"stream_options":{"include_usage":false})", R"(,"stream_options":{})", R"(,"stream_options":null)"}) {
        EXPECT_EQ(events_for(options), (std::vector<std::string>{piece, finish, "data: [DONE]"})) << options;
    }
    // A non-boolean include_usage is a decode failure, 422, not a value that is ignored.
    EXPECT_EQ(post(chat_post(chat_body(R"(,"stream_options":{"include_usage":"yes"})"))).status, 422u);
}

// A length finish replaces stop in both the whole answer and the stream's finish chunk.
TEST_F(ChatEndpoint, AnAnswerCutByItsBudgetFinishesWithLength)
{
    start({.pieces = {"Hi"}, .finish_reason = cv_llama::FinishReason::length});
    const auto whole = post(chat_post(chat_body()));
    EXPECT_NE(whole.body.find(R"("content":"Hi"},"finish_reason":"length"})"), std::string::npos) << whole.body;

    cv_testing::EventStream stream(port(),
                                   chat_post(chat_body(R"(,"stream":true,"stream_options":{"include_usage":true})")));
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    // Four events: the piece, the finish chunk, the usage chunk asked for by include_usage, and
    // [DONE].
    ASSERT_EQ(events.size(), 4u);
    EXPECT_NE(events[1].find(R"("delta":{},"finish_reason":"length")"), std::string::npos) << events[1];
}

// A tool-call answer has null content in the whole message. In the stream, the first chunk carries
// the role, the call id, the name and empty arguments. The second carries only the arguments for
// call index 0, and a finish chunk with tool_calls follows.
TEST_F(ChatEndpoint, ToolCallsAnswerWithNullContentAndStreamAsIndexedPiecesWithRoleAndFinish)
{
    start({.finish_reason = cv_llama::FinishReason::tool_calls,
           .tool_calls = {{"call_7", "function", {"get_weather", R"({"city":"Oslo"})"}}}});
    const std::string tools =
        R"(,"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
    const auto whole = post(chat_post(chat_body(tools)));
    EXPECT_NE(
        with_created_zero(whole.body)
            .find(R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_7","type":"function",)"
                  R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
                  R"("finish_reason":"tool_calls"})"),
        std::string::npos)
        << whole.body;

    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)" + tools)));
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    const std::string head =
        R"(data: {"id":"chatcmpl-local","object":"chat.completion.chunk","created":0,"model":"anything",)";
    for (auto& event : events) event = with_created_zero(event);
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  head + R"("choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_7",)"
                         R"("type":"function","function":{"name":"get_weather","arguments":""}}]},)"
                         R"("finish_reason":null}]})",
                  head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
                         R"("function":{"arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":null}]})",
                  head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "data: [DONE]"}));
}

TEST_F(ChatEndpoint, StreamsAChunkPerPieceThenDone)
{
    // The third piece holds a quote and a newline, so the chunks show JSON escaping.
    start({.pieces = {"Hel", "lo", " \"w\"\n"}});
    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)", "‘anything’")));
    EXPECT_EQ(stream.head().status, 200u);
    EXPECT_EQ(stream.head().header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.head().header("cache-control"), "no-cache");
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    const std::string head =
        R"(data: {"id":"chatcmpl-local","object":"chat.completion.chunk","created":0,"model":"‘anything’",)";
    const auto chunk = [&](std::string_view delta) {
        return head + R"("choices":[{"index":0,"delta":{)" + std::string(delta) + R"(},"finish_reason":null}]})";
    };
    for (auto& event : events) event = with_created_zero(event);
    // Only the first content chunk carries the role. Every chunk has a null finish_reason until
    // the final stop chunk.
    EXPECT_EQ(events, (std::vector<std::string>{chunk(R"("role":"assistant","content":"Hel")"),
                                                chunk(R"("content":"lo")"), chunk(R"("content":" \"w\"\n")"),
                                                head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                                                "data: [DONE]"}));
}

// With no pieces the role still has to reach the client, so the finish chunk carries it in its
// delta.
TEST_F(ChatEndpoint, AStreamWithNoPiecesStillGivesTheRoleInItsFinishChunk)
{
    start({.pieces = {}});
    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find(R"("delta":{"role":"assistant"},"finish_reason":"stop")"), std::string::npos) << events[0];
    EXPECT_EQ(events[1], "data: [DONE]");
}

// A failure after pieces arrives as one error event between the delivered pieces and [DONE], with
// no finish chunk.
TEST_F(ChatEndpoint, AFailureAfterTwoPiecesGivesOneErrorEventThenDone)
{
    start({.pieces = {"a", "b"}, .failure = "llama.cpp generation lock poisoned"});
    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
    std::vector<std::string> events = stream.rest();
    std::erase(events, ":");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_NE(events[0].find(R"("content":"a"})"), std::string::npos);
    EXPECT_NE(events[1].find(R"("delta":{"content":"b"})"), std::string::npos);
    EXPECT_EQ(events[2],
              "data: " + error_json("llama.cpp generation lock poisoned", "internal_error", "runtime_error"));
    EXPECT_EQ(events[3], "data: [DONE]");
}

TEST_F(ChatEndpoint, SilenceBringsKeepAliveAndAClientThatLeavesDropsTheGeneration)
{
    // A silent script sends its piece and then nothing more, so with the 10ms keep-alive the next
    // two events are ":" comments.
    start({.pieces = {"first"}, .silent = true});
    {
        cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
        // value_or keeps the find well defined if the stream ends before a first event.
        EXPECT_NE(stream.next().value_or("").find(R"("content":"first")"), std::string::npos);
        EXPECT_EQ(stream.next(), ":");
        EXPECT_EQ(stream.next(), ":");
    }
    // The writer notices the closed connection at its next keep-alive and
    // lets go of the pieces, which is what stops a real generation.
    runtime().stream_dropped.wait();
}

// max_concurrent_requests is 1, and held makes the runtime wait for release. Waiting for entered
// ensures the whole answer holds the only permit before the second post, which gets 429. Once
// released, the open stream does not keep the permit, so a further whole request gets 200.
TEST_F(ChatEndpoint, AWholeAnswerHoldsItsPermitAStreamDoesNot)
{
    cv_config::EngineConfig config;
    config.max_concurrent_requests = 1;
    start({.pieces = {"a"}, .silent = true, .held = true}, config);

    cv_testing::HttpConnection whole(port());
    const std::string body = chat_body();
    // Sent raw, so the test goes on without waiting for this response.
    whole.send_raw(
        fmt::format("POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                    "content-length: {}\r\n\r\n{}",
                    body.size(), body));
    runtime().entered.wait();
    const auto refused = post(chat_post(chat_body()));
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body,
              error_json("too many concurrent requests", "rate_limit_error", "concurrency_limit_exceeded"));
    runtime().release();
    EXPECT_EQ(whole.read_response().status, 200u);

    cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
    EXPECT_EQ(stream.head().status, 200u);
    EXPECT_EQ(post(chat_post(chat_body())).status, 200u);
}

// The raw HTTP/1.1 text of a chat post, with content-length set to the body's byte count, for
// tests that must not block on the reply.
std::string raw_chat_post(std::string_view body)
{
    return fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
        "content-length: {}\r\n\r\n{}",
        body.size(), body);
}

// Closing the connection while the held generation runs must cancel it and give back the only
// permit, which the next post then takes for its 200.
TEST_F(ChatEndpoint, AWholeAnswerWhoseClientLeavesIsCancelledAndGivesBackItsPermit)
{
    cv_config::EngineConfig config;
    config.max_concurrent_requests = 1;
    start({.pieces = {"a"}, .held = true}, config);
    {
        cv_testing::HttpConnection leaving(port());
        leaving.send_raw(raw_chat_post(chat_body()));
        runtime().entered.wait();
    }
    // cancelled is awaited before release, so the held generation ends through cancellation, not
    // by finishing.
    runtime().cancelled.wait();
    runtime().release();
    const auto next = post(chat_post(chat_body()));
    EXPECT_EQ(next.status, 200u);
    EXPECT_NE(next.body.find(R"("content":"a")"), std::string::npos);
}

TEST_F(ChatEndpoint, AStreamWhoseClientLeavesWhileSilentIsDroppedAtOnce)
{
    // No keep-alive write comes to notice the closed connection: watching
    // the connection does.
    start({.silent = true}, {}, {.event_keep_alive = 1h});
    {
        cv_testing::EventStream stream(port(), chat_post(chat_body(R"(,"stream":true)")));
        EXPECT_EQ(stream.head().status, 200u);
    }
    // With an hour between keep-alives no write takes place, so the drop shows that the closed
    // connection was noticed without one.
    runtime().stream_dropped.wait();
}

// An endless run of 16 KiB pieces to a client that never reads fills its socket, so the server's
// writes stop making progress. After the 100ms stall limit the stream is dropped, and the server
// still answers the next post.
TEST_F(ChatEndpoint, AStreamWhoseClientStopsReadingIsCutOffAfterTheStallLimit)
{
    start({.pieces = {std::string(16 * 1024, 'x')}, .endless = true}, {}, {.stall = 100ms});
    cv_testing::HttpConnection never_reads(port());
    // A 4096-byte receive buffer lets the socket fill after little data, so the stall comes soon.
    never_reads.socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
    never_reads.send_raw(raw_chat_post(chat_body(R"(,"stream":true)")));
    runtime().stream_dropped.wait();
    EXPECT_EQ(post(chat_post(chat_body())).status, 200u);
}

}  // namespace
