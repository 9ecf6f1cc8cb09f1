// The real corvane-daemon binary with generated models that carry real chat
// templates: the model's template, forced tool calls and schema-bound answers
// that always parse, whole and streamed, the sampling controls, and the
// model's reasoning returned apart or dropped.
#include "daemon_test.hpp"

#include "cv_common/text.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>

namespace {

namespace json = cv_common::json;
using cv_testing::TestModelChat;
using e2e::member;

json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    if (!value) ADD_FAILURE() << "not JSON: " << text;
    return value ? std::move(*value) : json::Value{};
}

std::size_t code_points(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// {"city": up to 12 characters, "days": 1 to 7, "unit": "C" or "F"}, nothing else.
constexpr std::string_view weather_schema =
    R"({"type":"object","properties":{"city":{"type":"string","maxLength":12},)"
    R"("days":{"type":"integer","minimum":1,"maximum":7},"unit":{"enum":["C","F"]}},)"
    R"("required":["city","days","unit"],"additionalProperties":false})";

// Why `text` is not a JSON object valid against weather_schema; nothing when it is.
std::optional<std::string> weather_fault(std::string_view text)
{
    const auto value = json::parse(text);
    if (!value || value->kind != json::Kind::object) return "not a JSON object";
    std::map<std::string, const json::Value*> fields;
    for (const auto& m : value->members) {
        if (!fields.emplace(m.key, &m.value).second) return "a key given twice";
    }
    if (fields.size() != 3 || !fields.contains("city") || !fields.contains("days") || !fields.contains("unit"))
        return "not exactly city, days and unit";
    const json::Value& city = *fields["city"];
    if (city.kind != json::Kind::string || code_points(city.text) > 12) return "city is not a short string";
    const json::Value& days = *fields["days"];
    if (days.kind != json::Kind::number || days.text.size() != 1 || days.text[0] < '1' || days.text[0] > '7')
        return "days is not 1 to 7";
    const json::Value& unit = *fields["unit"];
    if (unit.kind != json::Kind::string || (unit.text != "C" && unit.text != "F")) return "unit is not C or F";
    return std::nullopt;
}

const std::string weather_tool =
    fmt::format(R"({{"type":"function","function":{{"name":"get_weather","description":"The weather in a city",)"
                R"("parameters":{}}}}})",
                weather_schema);

// A call as the whole answer gives it, or as the stream's pieces add up to.
struct Call {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const Call&) const = default;
};

class ChatFormats : public e2e::DaemonTest {
protected:
    // The tiny model with `chat`'s template and vocabulary.
    [[nodiscard]] ::testing::AssertionResult start(TestModelChat chat, cv_testing::EnvironmentChanges env = {})
    {
        model_ = cv_testing::tiny_model(home_.path(), chat);
        // Without the prompt cache, a whole answer and its stream draw from the same numbers.
        env.emplace("CV_LLAMA_PROMPT_CACHE", "0");
        // A tiny model gains nothing from more threads, and a busy machine makes them wait on each other.
        env.emplace("CV_LLAMA_THREADS", "1");
        return DaemonTest::start({.env = std::move(env)});
    }

    cv_testing::HttpResponse post(std::string body) const
    {
        return send(e2e::json_post("/v1/chat/completions", std::move(body)));
    }

    // The whole answer's first choice.
    json::Value whole(const std::string& body)
    {
        const auto response = post(body);
        EXPECT_EQ(response.status, 200u) << response.body;
        const json::Value answer = parsed(response.body);
        const auto& choices = member(answer, "choices").items;
        return choices.size() == 1 ? choices[0] : json::Value{};
    }

    // The stream's deltas, and its finish_reason.
    std::pair<std::vector<json::Value>, std::string> streamed(const std::string& body)
    {
        cv_testing::EventStream stream(port_, e2e::json_post("/v1/chat/completions", body));
        EXPECT_EQ(stream.head().status, 200u);
        std::vector<json::Value> deltas;
        std::string finish;
        for (const std::string& event : stream.rest()) {
            if (!event.starts_with("data: {")) continue;
            const json::Value chunk = parsed(std::string_view(event).substr(6));
            const auto& choices = member(chunk, "choices").items;
            if (choices.size() != 1) continue;
            const auto& reason = member(choices[0], "finish_reason");
            if (reason.kind == json::Kind::string) finish = reason.text;
            deltas.push_back(member(choices[0], "delta"));
        }
        return {std::move(deltas), finish};
    }

    void expect_required_calls(TestModelChat chat);
    void expect_schema_answers(TestModelChat chat);
};

std::string body(std::string_view fields, std::string_view messages = R"([{"role":"user","content":"Weather?"}])")
{
    return fmt::format(R"({{"model":"m","messages":{}{}}})", messages, fields);
}

// The tokens of `text` in the vocabulary of the model at `path`, special
// tokens recognised, BOS added when asked, as a prompt is tokenized.
std::vector<llama_token> tokenized(const std::filesystem::path& path, const std::string& text, bool add_bos)
{
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* model = llama_model_load_from_file(path.c_str(), params);
    if (model == nullptr) return {};
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto length = static_cast<std::int32_t>(text.size());
    std::vector<llama_token> tokens(
        static_cast<std::size_t>(-llama_tokenize(vocab, text.c_str(), length, nullptr, 0, add_bos, true)));
    llama_tokenize(vocab, text.c_str(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), add_bos, true);
    llama_model_free(model);
    return tokens;
}

std::size_t token_count(const std::filesystem::path& path, const std::string& text)
{
    return tokenized(path, text, true).size();
}

// Request fields under which any model, random weights included, writes
// `text` greedily: its tokens get falling logit biases, and a repeat penalty of
// 2 halves each one drawn, so the next one leads. A bias beats only halves of
// biases below twice its own, so the tokens must differ, and ten at most.
std::string scripted(const std::filesystem::path& model, const std::string& text)
{
    const auto tokens = tokenized(model, text, false);
    EXPECT_EQ(std::set(tokens.begin(), tokens.end()).size(), tokens.size()) << "a token repeats in " << text;
    EXPECT_LE(tokens.size(), 10u) << text;
    std::string biases;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        biases += fmt::format(R"({}"{}":{})", i == 0 ? "" : ",", tokens[i], 100 - 5 * static_cast<int>(i));
    }
    return fmt::format(R"(,"temperature":0,"repeat_penalty":2,"max_tokens":{},"logit_bias":{{{}}})", tokens.size() + 4,
                       biases);
}

std::string today()
{
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%d %b %Y", std::localtime(&now));
    return text;
}

TEST_F(ChatFormats, ALlamaTemplateModelsPromptIsItsTemplatesAndAChatMLModelsIsTheFixedLayout)
{
    const auto prompt_tokens = [&] {
        const auto response = post(body(R"(,"max_tokens":1)", R"([{"role":"system","content":"Be brief."},)"
                                                              R"({"role":"user","content":"Hi"}])"));
        EXPECT_EQ(response.status, 200u) << response.body;
        return member(member(parsed(response.body), "usage"), "prompt_tokens").text;
    };
    // What Llama 3.1's template writes for these turns (llama-server's /apply-template gives the same).
    const std::string llama_prompt =
        "<|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: December 2023\n"
        "Today Date: " +
        today() +
        "\n\nBe brief.<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
        "<|start_header_id|>assistant<|end_header_id|>\n\n";
    const std::string chatml_prompt =
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
        "<|im_start|>assistant\n";
    const auto model = cv_testing::tiny_model(home_.path(), TestModelChat::llama31);
    ASSERT_TRUE(start(TestModelChat::llama31));
    EXPECT_EQ(prompt_tokens(), std::to_string(token_count(model, llama_prompt)));
    daemon_.reset();
    ASSERT_TRUE(start(TestModelChat::llama31, {{"CV_LLAMA_CHAT_TEMPLATE", "chatml"}}));
    EXPECT_EQ(prompt_tokens(), std::to_string(token_count(model, chatml_prompt)));
}

// Twenty seeded forced calls, each whole and streamed: every one names the
// declared function with valid arguments, and the pieces add up to the call.
void ChatFormats::expect_required_calls(TestModelChat chat)
{
    // One call each: random weights would go on adding calls until the budget ends.
    ASSERT_TRUE(start(chat));
    for (int seed = 1; seed <= 20; ++seed) {
        const std::string fields = fmt::format(
            R"(,"tools":[{}],"tool_choice":"required","parallel_tool_calls":false,"temperature":1,"seed":{},)"
            R"("max_tokens":200)",
            weather_tool, seed);
        const json::Value choice = whole(body(fields));
        EXPECT_EQ(member(choice, "finish_reason").text, "tool_calls") << seed;
        const json::Value& message = member(choice, "message");
        EXPECT_EQ(member(message, "content").kind, json::Kind::null);
        const auto& calls = member(message, "tool_calls").items;
        ASSERT_GE(calls.size(), 1u) << seed;
        const json::Value& function = member(calls[0], "function");
        const Call call{member(calls[0], "id").text, member(function, "name").text, member(function, "arguments").text};
        EXPECT_EQ(member(calls[0], "type").text, "function");
        EXPECT_EQ(call.name, "get_weather");
        EXPECT_EQ(weather_fault(call.arguments), std::nullopt) << call.arguments;

        const auto [deltas, finish] = streamed(body(fields + R"(,"stream":true)"));
        EXPECT_EQ(finish, "tool_calls");
        std::map<std::string, Call> pieces;
        for (const json::Value& delta : deltas) {
            for (const json::Value& piece : member(delta, "tool_calls").items) {
                Call& built = pieces[member(piece, "index").text];
                built.id += member(piece, "id").text;
                built.name += member(member(piece, "function"), "name").text;
                built.arguments += member(member(piece, "function"), "arguments").text;
            }
        }
        ASSERT_TRUE(pieces.contains("0")) << seed;
        EXPECT_FALSE(pieces["0"].id.empty());
        EXPECT_EQ(pieces["0"].name, call.name);
        EXPECT_EQ(pieces["0"].arguments, call.arguments) << seed;
    }
}

TEST_F(ChatFormats, RequiredToolCallsWithLlamaTemplate) { expect_required_calls(TestModelChat::llama31); }

TEST_F(ChatFormats, RequiredToolCallsWithQwenTemplate) { expect_required_calls(TestModelChat::qwen25); }

TEST_F(ChatFormats, ANamedFunctionIsTheOneCalledAndASecondTurnCarriesTheCallAndItsResult)
{
    ASSERT_TRUE(start(TestModelChat::llama31));
    const std::string other_tool = R"({"type":"function","function":{"name":"get_time","parameters":{}}})";
    const json::Value choice = whole(body(fmt::format(
        R"(,"tools":[{},{}],"tool_choice":{{"type":"function","function":{{"name":"get_weather"}}}},"seed":3,)"
        R"("parallel_tool_calls":false,)"
        R"("max_tokens":200)",
        other_tool, weather_tool)));
    const auto& calls = member(member(choice, "message"), "tool_calls").items;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(member(member(calls[0], "function"), "name").text, "get_weather");

    const std::string second_turn =
        R"([{"role":"user","content":"Weather?"},{"role":"assistant","content":null,"tool_calls":[)"
        R"({"id":"call_1","type":"function","function":{"name":"get_weather",)"
        R"("arguments":"{\"city\":\"Oslo\",\"days\":1,\"unit\":\"C\"}"}}]},)"
        R"({"role":"tool","tool_call_id":"call_1","content":"sunny, 21 C"}])";
    const auto answered = post(body(fmt::format(R"(,"tools":[{}],"max_tokens":4)", weather_tool), second_turn));
    EXPECT_EQ(answered.status, 200u) << answered.body;
}

// Twenty seeded schema-bound answers, whole and streamed, and the start of a JSON object.
void ChatFormats::expect_schema_answers(TestModelChat chat)
{
    ASSERT_TRUE(start(chat));
    for (int seed = 1; seed <= 20; ++seed) {
        const std::string fields =
            fmt::format(R"(,"response_format":{{"type":"json_schema","json_schema":{{"name":"weather","strict":true,)"
                        R"("schema":{}}}}},"temperature":1,"seed":{},"max_tokens":200)",
                        weather_schema, seed);
        const json::Value choice = whole(body(fields));
        const std::string content = member(member(choice, "message"), "content").text;
        EXPECT_EQ(weather_fault(content), std::nullopt) << content;
        EXPECT_EQ(member(choice, "finish_reason").text, "stop");

        const auto [deltas, finish] = streamed(body(fields + R"(,"stream":true)"));
        std::string joined;
        for (const json::Value& delta : deltas) joined += member(delta, "content").text;
        EXPECT_EQ(joined, content) << seed;
        EXPECT_EQ(finish, "stop");
    }
    // Random weights may fill any object without end, so only its start is sure.
    const json::Value object = whole(body(R"(,"response_format":{"type":"json_object"},"seed":1,"max_tokens":16)"));
    EXPECT_TRUE(member(member(object, "message"), "content").text.starts_with('{'));
}

TEST_F(ChatFormats, JsonSchemaAnswersWithTheFixedLayout) { expect_schema_answers(TestModelChat::none); }

TEST_F(ChatFormats, JsonSchemaAnswersWithLlamaTemplate) { expect_schema_answers(TestModelChat::llama31); }

TEST_F(ChatFormats, ASchemaWithoutAGrammarIs400NamingTheConstruct)
{
    ASSERT_TRUE(start(TestModelChat::none));
    const auto response = post(
        body(R"(,"response_format":{"type":"json_schema","json_schema":{"name":"a","schema":{"$ref":"#/nowhere"}}})"));
    EXPECT_EQ(response.status, 400u);
    const json::Value error = member(parsed(response.body), "error");
    EXPECT_EQ(member(error, "code").text, "invalid_request");
    EXPECT_TRUE(member(error, "message").text.starts_with("response_format: ")) << response.body;
}

TEST_F(ChatFormats, StopSeedMaxCompletionTokensAndNThroughTheBinary)
{
    ASSERT_TRUE(start(TestModelChat::none));
    const auto content = [&](std::string_view fields) {
        return member(member(whole(body(fields)), "message"), "content").text;
    };
    // The same seed gives the same answer at a high temperature; another seed another.
    const std::string seeded = content(R"(,"temperature":1.5,"seed":42,"max_tokens":24)");
    EXPECT_EQ(content(R"(,"temperature":1.5,"seed":42,"max_tokens":24)"), seeded);
    EXPECT_NE(content(R"(,"temperature":1.5,"seed":43,"max_tokens":24)"), seeded);

    // A stop string cuts the answer before it, whole and streamed.
    const std::string greedy = content(R"(,"temperature":0,"max_tokens":24)");
    ASSERT_GE(greedy.size(), 8u);
    const std::string stop = greedy.substr(greedy.size() / 2, 3);
    const std::string before = greedy.substr(0, greedy.find(stop));
    const auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                continue;
            }
            out += c;
        }
        return out + "\"";
    };
    const std::string with_stop = fmt::format(R"(,"temperature":0,"max_tokens":24,"stop":[{}])", quoted(stop));
    const json::Value stopped = whole(body(with_stop));
    EXPECT_EQ(member(member(stopped, "message"), "content").text, before);
    EXPECT_EQ(member(stopped, "finish_reason").text, "stop");
    const auto [deltas, finish] = streamed(body(with_stop + R"(,"stream":true)"));
    std::string joined;
    for (const json::Value& delta : deltas) joined += member(delta, "content").text;
    EXPECT_EQ(joined, before);

    // max_completion_tokens bounds the answer like max_tokens; the smaller of both wins.
    const auto tokens = [&](std::string_view fields) {
        const auto response = post(body(fields));
        return member(member(parsed(response.body), "usage"), "completion_tokens").text;
    };
    EXPECT_EQ(tokens(R"(,"max_completion_tokens":3)"), "3");
    EXPECT_EQ(tokens(R"(,"max_completion_tokens":5,"max_tokens":2)"), "2");

    // Out of range: 400 naming the field and its range.
    const struct {
        std::string_view fields;
        std::string_view message;
    } refused[] = {
        {R"(,"n":2)", "n must be 1"},
        {R"(,"top_p":2)", "top_p must be between 0.0 and 1.0"},
        {R"(,"presence_penalty":-9)", "presence_penalty must be between -2.0 and 2.0"},
        {R"(,"logit_bias":{"3":500})", "logit_bias values must be between -100 and 100"},
        {R"(,"max_completion_tokens":0)", "max_completion_tokens must be greater than zero"},
    };
    for (const auto& [fields, message] : refused) {
        const auto response = post(body(fields));
        EXPECT_EQ(response.status, 400u) << fields;
        EXPECT_EQ(member(member(parsed(response.body), "error"), "message").text, message);
    }
    EXPECT_EQ(post(body(R"(,"n":1)")).status, 200u);
}

// The model thinks, then answers and ends its turn, in the fixed layout (its
// template is ChatML-shaped) and through its own template: `separate` returns
// the thinking apart, whole and streamed, and `drop` leaves no trace of it.
TEST_F(ChatFormats, ReasoningIsReturnedApartUnderSeparateAndDroppedOtherwise)
{
    const auto model = cv_testing::tiny_model(home_.path(), TestModelChat::qwen3);
    const std::string fields = scripted(model, "<think>\nPlan\n</think>\n\nAnswer<|im_end|>");
    const auto trimmed = [](const std::string& text) { return std::string(cv_common::trim_unicode_whitespace(text)); };
    for (const std::string chat_template : {"auto", "model"}) {
        for (const std::string reasoning : {"separate", "drop"}) {
            const std::string label = chat_template + ", " + reasoning;
            ASSERT_TRUE(start(TestModelChat::qwen3,
                              {{"CV_LLAMA_CHAT_TEMPLATE", chat_template}, {"CV_LLAMA_REASONING", reasoning}}));
            const json::Value choice = whole(body(fields));
            EXPECT_EQ(member(choice, "finish_reason").text, "stop") << label;
            const json::Value& message = member(choice, "message");
            EXPECT_EQ(trimmed(member(message, "content").text), "Answer") << label;
            const json::Value& thought = member(message, "reasoning_content");
            if (reasoning == "separate") {
                EXPECT_EQ(trimmed(thought.text), "Plan") << label;
            } else {
                EXPECT_EQ(thought.kind, json::Kind::null) << label;
            }

            const auto [deltas, finish] = streamed(body(fields + R"(,"stream":true)"));
            std::string content;
            std::string thinking;
            for (const json::Value& delta : deltas) {
                content += member(delta, "content").text;
                thinking += member(delta, "reasoning_content").text;
            }
            EXPECT_EQ(content, member(message, "content").text) << label;
            EXPECT_EQ(thinking, thought.text) << label;
            daemon_.reset();
        }
    }
}

// `model` promises the model's own template: a model without one is refused
// at start, as a load that failed, naming the file and the setting.
TEST_F(ChatFormats, TheModelsOwnTemplateOnAModelWithoutOneStopsTheStart)
{
    model_ = cv_testing::tiny_model(home_.path(), TestModelChat::none);
    auto& daemon = launch({.env = {{"CV_LLAMA_CHAT_TEMPLATE", "model"}}});
    EXPECT_EQ(daemon.wait_for_exit(), 1);
    EXPECT_EQ(daemon.err(), "Error: failed to load GGUF model: " + model_.string() +
                                "\n\nCaused by:\n    CV_LLAMA_CHAT_TEMPLATE is model, but the model carries no "
                                "chat template\n");
}

}  // namespace
