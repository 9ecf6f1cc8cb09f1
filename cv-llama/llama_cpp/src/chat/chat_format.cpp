#include "chat/chat_format.hpp"

#include "chat/grammar_bounds.hpp"
#include "chat/template_budget.hpp"
#include "cv_common/log.hpp"
#include "cv_llama/llama_cpp/prompt.hpp"
#include "cv_llama/model_pool.hpp"

#include <json-schema-to-grammar.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <regex>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

constexpr std::string_view chatml_turn = "<|im_start|>";

std::unexpected<cv_common::Error> refused(std::string message)
{
    return fail(cv_common::Error(std::move(message)).with_code(std::string(invalid_request)));
}

// Tool declarations and tool turns cannot be written in the fixed layout.
bool needs_template(const ChatCompletionRequest& request)
{
    return !request.tools.empty() || std::ranges::any_of(request.messages, [](const ChatMessage& m) {
        return !m.tool_calls.empty() || m.tool_call_id.has_value();
    });
}

std::string response_schema(const ChatCompletionRequest& request)
{
    const auto& format = request.response_format;
    if (!format || format->type == "text") return {};
    if (format->type == "json_object") return R"({"type":"object"})";
    return format->json_schema->schema->text;
}

// The grammar of a JSON schema, within the grammar bounds; a schema the
// compiler or the bounds refuse names its construct in the message.
cv_common::Result<std::string> schema_grammar(const std::string& schema, std::string_view field)
{
    std::string grammar;
    try {
        const common_json parsed = common_json::parse(schema);
        if (auto counted = check_schema_counts(parsed, field); !counted) return std::unexpected(counted.error());
        grammar = json_schema_to_grammar(parsed);
    } catch (const std::exception& error) {
        return refused(std::string(field) + ": " + error.what());
    }
    if (auto sized = check_grammar_size(grammar, field); !sized) return std::unexpected(sized.error());
    return grammar;
}

std::vector<common_chat_msg> chat_messages(const std::vector<ChatMessage>& messages)
{
    std::vector<common_chat_msg> out;
    out.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        common_chat_msg& msg = out.emplace_back();
        msg.role = message.role;
        msg.content = message.content;
        msg.tool_call_id = message.tool_call_id.value_or("");
        for (const ToolCall& call : message.tool_calls) {
            msg.tool_calls.push_back({call.function.name, call.function.arguments, call.id});
        }
    }
    return out;
}

std::vector<common_chat_tool> chat_tools(const ChatCompletionRequest& request)
{
    const auto& choice = request.tool_choice;
    std::vector<common_chat_tool> tools;
    for (const ToolDeclaration& tool : request.tools) {
        // A named function is the only one the model is offered.
        if (choice && choice->mode == "function" && tool.function.name != choice->function) continue;
        tools.push_back({tool.function.name, tool.function.description.value_or(""),
                         tool.function.parameters ? tool.function.parameters->text : R"({"type":"object"})"});
    }
    return tools;
}

// The call grammar lets a model write text before its call; a model that
// must call goes straight to it, whatever its weights prefer.
std::string without_text_before_call(std::string grammar)
{
    static const std::regex root_prefix(R"((^|\n)(root ::= [^\n]*?) until-\d+\?)");
    return std::regex_replace(grammar, root_prefix, "$1$2");
}

common_chat_tool_choice tool_choice_of(const std::optional<ToolChoice>& choice)
{
    if (!choice || choice->mode == "auto") return COMMON_CHAT_TOOL_CHOICE_AUTO;
    if (choice->mode == "none") return COMMON_CHAT_TOOL_CHOICE_NONE;
    return COMMON_CHAT_TOOL_CHOICE_REQUIRED;
}

// Stands for message `index`'s content in a second rendering; control
// characters that no template writes of its own.
std::string content_mark(std::size_t index) { return "\x02cv-content-" + std::to_string(index) + "\x03"; }

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The template's output in pieces: its own text special, the messages'
// contents not, so that a message cannot write the template's control
// tokens. The template is rendered again with a mark in place of each
// content; the pieces hold only if putting the contents (or, for templates
// that trim them, the trimmed contents) where the marks stand gives
// `rendered` exactly. A template that does more to a content than that
// (cuts reasoning out of it, repeats or escapes it) gets `rendered` whole,
// its special-token text recognised wherever it stands.
Prompt pieces_of(const common_chat_templates* templates, common_chat_templates_inputs inputs,
                 const std::string& rendered)
{
    const Prompt whole{{{rendered, true}}};
    std::vector<std::pair<std::size_t, std::string>> contents;
    for (std::size_t i = 0; i < inputs.messages.size(); ++i) {
        std::string& content = inputs.messages[i].content;
        if (content.empty()) continue;
        contents.emplace_back(i, std::exchange(content, content_mark(i)));
    }
    std::string shape;
    try {
        shape = common_chat_templates_apply(templates, inputs).prompt;
    } catch (const std::exception&) {
        return whole;
    }
    Prompt prompt;
    std::size_t in_shape = 0;
    std::size_t in_rendered = 0;
    // Takes `text` as the next piece when `rendered` goes on with it.
    const auto take = [&](std::string_view text, bool special) {
        if (rendered.compare(in_rendered, text.size(), text) != 0) return false;
        in_rendered += text.size();
        if (!text.empty()) prompt.pieces.push_back({std::string(text), special});
        return true;
    };
    for (const auto& [index, content] : contents) {
        const std::string mark = content_mark(index);
        const auto at = shape.find(mark, in_shape);
        if (at == std::string::npos) return whole;
        if (!take(std::string_view(shape).substr(in_shape, at - in_shape), true)) return whole;
        if (!take(content, false) && !take(trimmed(content), false)) return whole;
        in_shape = at + mark.size();
    }
    if (!take(std::string_view(shape).substr(in_shape), true) || in_rendered != rendered.size()) return whole;
    return prompt;
}

// A conversation every template should write: a template that cannot, or
// that goes beyond the budget with it, would fail every request.
common_chat_templates_inputs test_conversation()
{
    common_chat_templates_inputs inputs;
    inputs.messages = chat_messages({{"system", "You are a helpful assistant."},
                                     {"user", "Hello!"},
                                     {"assistant", "Hello! How can I help you today?"},
                                     {"user", "What is the capital of France?"}});
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    return inputs;
}

// Reads the templates (llama.cpp runs them on samples to learn their
// format) and renders the test conversation, all within one budget.
cv_common::Result<common_chat_templates_ptr> tried_templates(const llama_model* model, const std::string& source,
                                                             const std::string& bos, const std::string& eos)
{
    const TemplateBudget budget;
    auto failed = [&budget](std::string reason) {
        if (auto over = budget.exceeded()) reason = over->message();
        return fail(cv_common::Error("the model's chat template failed: " + reason)
                        .with_code(std::string(chat_template_failed)));
    };
    try {
        auto templates = common_chat_templates_init(model, source, bos, eos);
        common_chat_templates_apply(templates.get(), test_conversation());
        if (budget.exceeded()) return failed("");
        return templates;
    } catch (const std::exception& error) {
        return failed(error.what());
    }
}

// How near a request's rendering came to the budget's bounds.
void log_usage(const jinja::budget_usage& used)
{
    namespace log = cv_common::log;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(used.elapsed).count();
    log::emit(
        log::Level::debug, "cv_llama", "chat template rendered",
        {log::display("depth", used.depth), log::display("steps", used.steps), log::display("values", used.values),
         log::display("text_bytes", used.text), log::display("output_bytes", used.output), log::display("ms", ms)});
}

}  // namespace

cv_common::Result<std::shared_ptr<const ChatFormat>> ChatFormat::create(const llama_model& model,
                                                                        cv_config::ChatTemplateChoice choice,
                                                                        cv_config::ReasoningChoice reasoning)
{
    using Choice = cv_config::ChatTemplateChoice;
    const char* own = llama_model_chat_template(&model, nullptr);
    if (choice == Choice::model && own == nullptr) {
        return fail("CV_LLAMA_CHAT_TEMPLATE is model, but the model carries no chat template");
    }
    const bool chatml_shaped = own == nullptr || std::string_view(own).contains(chatml_turn);
    const bool fixed_by_default = choice == Choice::chatml || (choice == Choice::automatic && chatml_shaped);
    // Under `chatml`, requests the fixed layout cannot write use ChatML's template.
    auto templates = tried_templates(&model, choice == Choice::chatml ? "chatml" : "", "", "");
    if (!templates) return std::unexpected(templates.error());
    const bool supports_tools = common_chat_templates_get_caps(templates->get())["supports_tools"];
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    return std::shared_ptr<const ChatFormat>(
        new ChatFormat(std::move(*templates), fixed_by_default, supports_tools, reasoning, SpecialTokens(*vocab)));
}

cv_common::Status ChatFormat::check(const std::string& source, const std::string& bos, const std::string& eos)
{
    auto templates = tried_templates(nullptr, source, bos, eos);
    if (!templates) return std::unexpected(templates.error());
    return {};
}

cv_common::Result<PreparedChat> ChatFormat::prepare(const ChatCompletionRequest& request, std::stop_token stop) const
{
    PreparedChat out;
    out.stops = request.stop;
    const std::string schema = response_schema(request);
    std::string response_grammar;
    if (!schema.empty()) {
        auto grammar = schema_grammar(schema, "response_format");
        if (!grammar) return std::unexpected(grammar.error());
        response_grammar = std::move(*grammar);
    }
    // The template compiles the parameters itself; a refusal here names the tool.
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
        const auto& parameters = request.tools[i].function.parameters;
        if (!parameters) continue;
        const std::string field = "tools[" + std::to_string(i) + "].function.parameters";
        if (auto checked = schema_grammar(parameters->text, field); !checked) return std::unexpected(checked.error());
    }

    if (fixed_layout_by_default_ && !needs_template(request)) {
        out.prompt = render_chat_prompt(request.messages);
        if (!response_grammar.empty()) out.grammar = {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, response_grammar};
        return out;
    }

    common_chat_templates_inputs inputs;
    inputs.messages = chat_messages(request.messages);
    inputs.tools = chat_tools(request);
    inputs.tool_choice = tool_choice_of(request.tool_choice);
    inputs.parallel_tool_calls = request.parallel_tool_calls.value_or(true);
    inputs.json_schema = schema;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    common_chat_params params;
    {
        const TemplateBudget budget(stop);
        try {
            params = common_chat_templates_apply(templates_.get(), inputs);
        } catch (const std::exception& error) {
            if (auto over = budget.exceeded()) return std::unexpected(std::move(*over));
            return fail(std::string("the chat template failed: ") + error.what());
        }
        if (auto over = budget.exceeded()) return std::unexpected(std::move(*over));
        log_usage(budget.usage());
    }
    const bool calls_tools = !inputs.tools.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
    const bool must_call = inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    if (calls_tools && (!supports_tools_ || (must_call && params.grammar.empty()))) {
        return refused("the model's chat template does not support tools");
    }
    {
        // The second rendering, which tells the messages from the template's
        // own text, has a budget of its own: going beyond it gives the prompt
        // whole rather than failing a request the first rendering passed.
        const TemplateBudget budget(stop);
        out.prompt = pieces_of(templates_.get(), inputs, params.prompt);
        if (budget.exceeded()) out.prompt = Prompt{{{params.prompt, true}}};
    }
    out.own_template = true;
    if (calls_tools && !params.grammar.empty()) {
        out.grammar = {COMMON_GRAMMAR_TYPE_TOOL_CALLS,
                       must_call ? without_text_before_call(params.grammar) : params.grammar};
    } else if (!params.grammar.empty()) {
        out.grammar = {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, params.grammar};
    }
    out.grammar_lazy = params.grammar_lazy;
    out.grammar_triggers = params.grammar_triggers;
    out.preserved_tokens = params.preserved_tokens;
    out.generation_prompt = params.generation_prompt;
    out.stops.insert(out.stops.end(), params.additional_stops.begin(), params.additional_stops.end());
    out.parser = common_chat_parser_params(params);
    out.parser.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    out.parser.parse_tool_calls = calls_tools;
    if (!params.parser.empty()) out.parser.parser.load(params.parser);
    // Some templates' grammars allow several calls whatever the request says.
    out.single_call = calls_tools && !inputs.parallel_tool_calls;
    return out;
}

}  // namespace cv_llama::llama_cpp
