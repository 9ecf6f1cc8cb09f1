/*
 * Checks a chat request field by field and returns the first broken rule as a message for the
 * client, or nothing when all hold. validate_chat_request runs the groups in a fixed order (model,
 * messages, sampling, response format, tools), and each group stops at its own first failure, so a
 * request with several faults hears only of the earliest. Absent optional fields pass: within
 * treats an unset value as in range, and response_format and tool_choice are looked at only when
 * present. Messages name the field as the client sent it, with indices for list entries.
 */
#include "handlers/chat_completion.hpp"

#include "cv_common/json_value.hpp"
#include "cv_common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace cv_api {

namespace {

using cv_common::is_blank;
using cv_llama::ChatCompletionRequest;
using cv_llama::ChatMessage;

// The error texts spell out 4 and 64 themselves, so a change to either constant needs the matching
// message changed too.
constexpr std::size_t max_stop_strings = 4;
constexpr std::size_t max_function_name = 64;

bool within(const std::optional<float>& value, float least, float most)
{
    // Bounds are inclusive and NaN or infinity fails: temperature 2.0 passes, 2.01 fails.
    return !value || (std::isfinite(*value) && *value >= least && *value <= most);
}

std::string between(std::string_view field, std::string_view least, std::string_view most)
{
    return std::string(field) + " must be between " + std::string(least) + " and " + std::string(most);
}

bool is_token_id(std::string_view text)
{
    // Parsed as an unsigned 32-bit number over the whole text: "42" passes, while "", "-1", "12a"
    // (stops short of the end) and "4294967296" (out of range) all fail.
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// Function names as the common API admits them: letters, digits, `_` and `-`.
bool is_function_name(std::string_view name)
{
    // 64 characters pass and 65 fail; only ASCII letters count, so accented letters fail.
    return !name.empty() && name.size() <= max_function_name && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Only the first character is looked at: leading whitespace fails, and the rest of the text is not
// checked here.
bool is_json_object(const std::optional<cv_llama::JsonText>& json) { return json && json->text.starts_with('{'); }

// A model's template reads earlier calls' arguments as JSON, with a parser
// that recurses: they are held to the body's own rules, depth included.
std::optional<std::string> check_tool_call_arguments(const std::vector<ChatMessage>& messages)
{
    // Only the first bad arguments are reported, for example as
    // messages[2].tool_calls[0].function.arguments.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& calls = messages[i].tool_calls;
        for (std::size_t j = 0; j < calls.size(); ++j) {
            // The parsed value is dropped; only whether parsing succeeded matters.
            const auto parsed = cv_common::json::parse(calls[j].function.arguments);
            if (parsed) continue;
            return "messages[" + std::to_string(i) + "].tool_calls[" + std::to_string(j) +
                   "].function.arguments is not valid JSON: " + parsed.error().text();
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_messages(const std::vector<ChatMessage>& messages)
{
    if (messages.empty()) return "messages must not be empty";
    if (std::ranges::any_of(messages, [](const ChatMessage& m) { return is_blank(m.role); })) {
        return "message role must not be empty";
    }
    // A message that carries tool calls may have blank content; every other message must not.
    if (std::ranges::any_of(messages,
                            [](const ChatMessage& m) { return m.tool_calls.empty() && is_blank(m.content); })) {
        return "message content must not be empty";
    }
    // The prompt goes to llama.cpp as a C string.
    if (std::ranges::any_of(messages, [](const ChatMessage& m) { return m.content.contains('\0'); })) {
        return "message content must not contain a NUL character";
    }
    // Argument JSON is checked last, so a blank role or content, or a NUL, is reported before it.
    return check_tool_call_arguments(messages);
}

std::optional<std::string> check_sampling(const ChatCompletionRequest& request)
{
    // An unset max_tokens passes, since an empty optional never equals zero; only an explicit 0
    // fails.
    if (request.max_tokens == 0u) return "max_tokens must be greater than zero";
    if (!within(request.temperature, 0.0f, 2.0f)) return between("temperature", "0.0", "2.0");
    if (request.max_completion_tokens == 0u) return "max_completion_tokens must be greater than zero";
    // n may be unset or exactly 1.
    if (request.n && *request.n != 1) return "n must be 1";
    if (!within(request.top_p, 0.0f, 1.0f)) return between("top_p", "0.0", "1.0");
    if (!within(request.min_p, 0.0f, 1.0f)) return between("min_p", "0.0", "1.0");
    if (!within(request.presence_penalty, -2.0f, 2.0f)) return between("presence_penalty", "-2.0", "2.0");
    if (!within(request.frequency_penalty, -2.0f, 2.0f)) return between("frequency_penalty", "-2.0", "2.0");
    // within admits 0.0, so zero is rejected apart: the allowed range is above 0.0 up to 2.0, and
    // unset still passes.
    if (!within(request.repeat_penalty, 0.0f, 2.0f) || request.repeat_penalty == 0.0f) {
        return "repeat_penalty must be greater than 0.0 and at most 2.0";
    }
    // Entries are checked in order and the first bad key or value ends the check.
    for (const auto& bias : request.logit_bias) {
        if (!is_token_id(bias.token)) return "logit_bias keys must be token ids";
        if (!within(bias.bias, -100.0f, 100.0f)) return between("logit_bias values", "-100", "100");
    }
    // Five stop strings fail; four pass.
    if (request.stop.size() > max_stop_strings) return "stop must be a string or a list of up to 4 strings";
    if (std::ranges::any_of(request.stop, [](const std::string& s) { return s.empty(); })) {
        return "stop strings must not be empty";
    }
    return std::nullopt;
}

std::optional<std::string> check_response_format(const std::optional<cv_llama::ResponseFormat>& format)
{
    if (!format) return std::nullopt;
    // These two types need nothing more; json_schema needs a schema whose text begins with '{'.
    if (format->type == "text" || format->type == "json_object") return std::nullopt;
    if (format->type != "json_schema") {
        return "response_format.type must be \"text\", \"json_object\" or \"json_schema\"";
    }
    // A missing json_schema and a schema that is not an object give the same message.
    if (!format->json_schema || !is_json_object(format->json_schema->schema)) {
        return "response_format.json_schema.schema must be a JSON schema object";
    }
    return std::nullopt;
}

std::optional<std::string> check_tools(const ChatCompletionRequest& request)
{
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
        const auto& tool = request.tools[i];
        const std::string field = "tools[" + std::to_string(i) + "]";
        if (tool.type != "function") return field + ".type must be \"function\"";
        if (!is_function_name(tool.function.name)) {
            return field + ".function.name must be 1 to 64 letters, digits, underscores or dashes";
        }
        // parameters may be absent; when present it must begin with '{'.
        if (tool.function.parameters && !is_json_object(tool.function.parameters)) {
            return field + ".function.parameters must be a JSON schema object";
        }
    }
    if (!request.tool_choice) return std::nullopt;
    const auto& choice = *request.tool_choice;
    // "none" and "auto" pass even when no tools are declared.
    if (choice.mode == "none" || choice.mode == "auto") return std::nullopt;
    if (choice.mode != "required" && choice.mode != "function") {
        return "tool_choice must be \"none\", \"auto\", \"required\" or a function";
    }
    // Checked before the name, so mode "function" with no tools fails as needing tools rather than
    // as an unknown name.
    if (request.tools.empty()) return "tool_choice \"" + choice.mode + "\" needs tools";
    if (choice.mode == "function" &&
        std::ranges::none_of(request.tools, [&](const auto& tool) { return tool.function.name == choice.function; })) {
        return "tool_choice.function.name `" + choice.function + "` is not a declared tool";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_chat_request(const ChatCompletionRequest& request)
{
    // Checked first, so a request with no model is told of nothing else.
    if (is_blank(request.model)) return "model is required";
    if (auto problem = check_messages(request.messages)) return problem;
    if (auto problem = check_sampling(request)) return problem;
    if (auto problem = check_response_format(request.response_format)) return problem;
    // Tools are checked last and their result is returned as it stands, nothing when all rules
    // hold.
    return check_tools(request);
}

}  // namespace cv_api
