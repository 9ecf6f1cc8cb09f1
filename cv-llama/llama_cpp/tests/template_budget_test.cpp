// llama.cpp's template engine as our patch bounds it, through llama.cpp's own
// chat-template calls: each hostile template stops at the bound it runs into,
// however llama.cpp handles the engine's failure; a cycle's values are freed
// with the budget. And the daemon's budget: a hostile template is refused
// naming the bound, at its test render or in the request that runs it, a stop
// ends a render, and real templates render long conversations.
#include "chat/chat_format.hpp"
#include "chat/template_budget.hpp"
#include "cv_llama/model_pool.hpp"
#include "cv_llama/runtime.hpp"

#include "cv_testing/process.hpp"
#include "cv_testing/test_model.hpp"

#include <chat.h>
#include <gtest/gtest.h>
#include <jinja/budget.h>
#include <jinja/value.h>
#include <llama.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

using jinja::budget_bound;

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Small bounds and no clock, so that each template meets the one it is written against.
jinja::budget_limits small_limits()
{
    jinja::budget_limits limits;
    limits.max_depth = 64;
    limits.max_steps = 100'000;
    limits.max_values = 10'000;
    limits.max_text = 1 << 20;
    limits.max_output = 64 << 10;
    limits.output_per_input_byte = 8;
    return limits;
}

common_chat_templates_inputs one_message()
{
    common_chat_templates_inputs inputs;
    common_chat_msg message;
    message.role = "user";
    message.content = "Hello";
    inputs.messages.push_back(message);
    return inputs;
}

// Reads the template and renders one message with it, as a load and a
// request do. llama.cpp swallows some of the engine's failures and rethrows
// others as its own, so the scope says which bound stopped the work.
std::optional<budget_bound> stopped_at(const std::string& source, jinja::budget_limits limits)
{
    const jinja::budget_scope scope(std::move(limits));
    try {
        auto templates = common_chat_templates_init(nullptr, source, "", "");
        common_chat_templates_apply(templates.get(), one_message());
    } catch (const std::exception&) {
    }
    return scope.exceeded();
}

const std::string recursion = "{% macro r(n) %}{{ r(n+1) }}{% endmacro %}{{ r(0) }}";

TEST(TemplateEngineBudget, EachHostileTemplateStopsAtItsBound)
{
    const std::string nested_loops = "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}";
    auto unbounded_but = [](auto change) {
        jinja::budget_limits limits;
        change(limits);
        return limits;
    };
    struct Case {
        std::string name;
        std::string source;
        jinja::budget_limits limits;
        budget_bound bound;
    };
    const Case cases[] = {
        {"recursion", recursion, small_limits(), budget_bound::depth},
        {"nested loops", nested_loops, small_limits(), budget_bound::steps},
        {"huge string", R"({{ "xyzw" * 1000000000 }})", small_limits(), budget_bound::text},
        {"huge range", "{% for i in range(999999999) %}{{ i }}{% endfor %}", small_limits(), budget_bound::values},
        {"doubling", "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         small_limits(), budget_bound::text},
        {"deep parentheses", "{{ " + repeated("(", 5000) + "1" + repeated(")", 5000) + " }}", small_limits(),
         budget_bound::depth},
        {"long chain of operators", "{{ 1" + repeated(" + 1", 20'000) + " }}", small_limits(), budget_bound::depth},
        {"a list printing itself", "{% set a = [] %}{% set _ = a.append(a) %}{{ a }}", small_limits(),
         budget_bound::depth},
        {"a namespace in its own JSON", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns|tojson }}", small_limits(),
         budget_bound::depth},
        {"long output", "{% for i in range(5) %}" + repeated("x", 20'000) + "{% endfor %}", small_limits(),
         budget_bound::output},
        {"nested loops, against the clock",
         "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
         unbounded_but([](auto& limits) { limits.max_time = std::chrono::milliseconds(50); }), budget_bound::time},
        {"nested loops, cancelled", nested_loops,
         unbounded_but([](auto& limits) { limits.cancelled = [] { return true; }; }), budget_bound::cancelled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stopped_at(c.source, c.limits), c.bound) << c.name;
    }
    // Within its bounds, a template renders as before.
    EXPECT_EQ(stopped_at("{% for m in messages %}{{ m['content'] }}{% endfor %}", small_limits()), std::nullopt);
}

TEST(TemplateEngineBudget, ValuesHeldOnlyByACycleAreFreedWithTheScope)
{
    std::weak_ptr<jinja::value_t> cycle;
    {
        const jinja::budget_scope scope(jinja::budget_limits{});
        auto list = jinja::mk_val<jinja::value_array>();
        list->push_back(list);
        cycle = list;
    }
    EXPECT_TRUE(cycle.expired());
}

TEST(TemplateEngineBudget, AMillionNestedListsAreFreedWithoutOverflowingTheStack)
{
    jinja::value outer = jinja::mk_val<jinja::value_array>();
    for (int i = 0; i < 1'000'000; ++i) {
        auto wrapper = jinja::mk_val<jinja::value_array>();
        wrapper->push_back(std::move(outer));
        outer = std::move(wrapper);
    }
    outer.reset();
}

TEST(TemplateBudget, AHostileTemplateIsRefusedNamingTheBound)
{
    const auto checked = ChatFormat::check(recursion, "", "");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "the model's chat template failed: the chat template exceeded its depth bound: nesting deeper than "
              "192 levels");
    EXPECT_EQ(checked.error().code(), chat_template_failed);
    // Whatever else fails in it is refused too, with its own words.
    const auto raising = ChatFormat::check("{{ raise_exception('no chats here') }}", "", "");
    ASSERT_FALSE(raising);
    EXPECT_NE(raising.error().message().find("no chats here"), std::string::npos) << raising.error().message();
    EXPECT_TRUE(ChatFormat::check("{% for m in messages %}{{ m['content'] }}{% endfor %}", "", ""));
}

TEST(TemplateBudget, ARequestMeetingABoundIsRefusedAndAStopEndsItsRender)
{
    // Plain turns, but for the last message: "boom" recurses, "spin" loops.
    const std::string source =
        "{%- macro r(n) %}{{ r(n+1) }}{% endmacro -%}"
        "{%- if messages[-1]['content'] == 'boom' %}{{ r(0) }}{% endif -%}"
        "{%- if messages[-1]['content'] == 'spin' %}{% for i in range(100000) %}{% for j in range(100000) %}"
        "{% endfor %}{% endfor %}{% endif -%}"
        "{%- for m in messages %}[{{ m['role'] }}] {{ m['content'] }}\n{% endfor %}[assistant] ";
    const cv_testing::TemporaryDir dir;
    cv_testing::TestModelOptions options;
    options.chat_template = source;
    options.output = dir.path() / "model.gguf";
    ASSERT_TRUE(cv_testing::write_test_model(options));
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    const std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
        llama_model_load_from_file(options.output.c_str(), params), llama_model_free);
    ASSERT_NE(model, nullptr);
    // The test render says nothing of boom or spin.
    const auto format =
        ChatFormat::create(*model, cv_config::ChatTemplateChoice::automatic, cv_config::ReasoningChoice::drop);
    ASSERT_TRUE(format) << format.error().message();
    auto said = [](std::string content) {
        return ChatCompletionRequest{"m", {{"user", std::move(content)}}, 0.0f, 8, std::nullopt};
    };

    const auto plain = (*format)->prepare(said("Hello"));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->prompt.text(), "[user] Hello\n[assistant] ");
    const auto refused = (*format)->prepare(said("boom"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), template_budget_exceeded);
    EXPECT_EQ(refused.error().message(), "the chat template exceeded its depth bound: nesting deeper than 192 levels");
    // Asked to stop, the loops end as cancelled rather than at a bound.
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = (*format)->prepare(said("spin"), stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "generation cancelled");
    EXPECT_EQ(stopped.error().code(), "");
}

// Long: 240 turns, a tool call and its result every third, seven tools.
common_chat_templates_inputs long_conversation_with_tools()
{
    common_chat_templates_inputs inputs;
    auto message = [](std::string role, std::string content) {
        common_chat_msg out;
        out.role = std::move(role);
        out.content = std::move(content);
        return out;
    };
    const std::string words = repeated("the river runs past the stone and over the hill ", 8);
    inputs.messages.push_back(message("system", "You are a helpful assistant. " + words));
    for (int turn = 0; turn < 240; ++turn) {
        inputs.messages.push_back(message("user", std::to_string(turn) + ": " + words));
        if (turn % 3 == 1) {
            common_chat_msg call = message("assistant", "");
            call.tool_calls.push_back({"tool_0", R"({"city":"Paris","days":3})", "call" + std::to_string(turn)});
            inputs.messages.push_back(call);
            common_chat_msg result = message("tool", R"({"forecast":"sunny"})");
            result.tool_call_id = "call" + std::to_string(turn);
            inputs.messages.push_back(result);
        }
        inputs.messages.push_back(message("assistant", words));
    }
    inputs.messages.push_back(message("user", "And now?"));
    for (int k = 0; k < 7; ++k) {
        inputs.tools.push_back(
            {"tool_" + std::to_string(k), "Does thing " + std::to_string(k),
             R"({"type":"object","properties":{"city":{"type":"string","description":"the city"},)"
             R"("days":{"type":"integer","minimum":1,"maximum":7},"options":{"type":"object","properties":)"
             R"({"detail":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"}}}}}}},)"
             R"("required":["city","days"]})"});
    }
    return inputs;
}

// The daemon's bounds but the clock, which a busy machine would turn against the test.
TEST(TemplateBudget, RealTemplatesRenderAConversationFourTimesTheMeasuredOne)
{
    jinja::budget_limits limits = template_budget_limits();
    limits.max_time = std::chrono::steady_clock::duration::max();
    const auto inputs = long_conversation_with_tools();
    using cv_testing::TestModelChat;
    for (const auto& [chat, file] :
         {std::pair(TestModelChat::llama31, "Llama 3.1"), std::pair(TestModelChat::qwen25, "Qwen 2.5"),
          std::pair(TestModelChat::qwen3, "Qwen3")}) {
        auto templates = common_chat_templates_init(nullptr, cv_testing::chat_template_of(chat).value(), "<s>", "</s>");
        const jinja::budget_scope scope(limits);
        std::string prompt;
        try {
            prompt = common_chat_templates_apply(templates.get(), inputs).prompt;
        } catch (const std::exception& error) {
            ADD_FAILURE() << file << ": " << error.what();
        }
        const auto bound = scope.exceeded();
        EXPECT_FALSE(bound) << file << ": " << jinja::budget_bound_name(*bound);
        EXPECT_GT(prompt.size(), 200'000u) << file;
    }
}

}  // namespace
}  // namespace cv_llama::llama_cpp
