#include "handlers/chat_completion.hpp"

#include "cv_common/json_writer.hpp"
#include "cv_common/text.hpp"

#include <algorithm>
#include <cmath>

namespace cv_api {

namespace {

using cv_common::is_blank;
using cv_llama::ChatCompletionRequest;
using cv_llama::ChatMessage;

void begin_envelope(cv_common::json::Writer& json, std::string_view object, std::string_view model,
                    std::int64_t created)
{
    json.begin_object();
    json.key("id").string(chat_completion_id);
    json.key("object").string(object);
    json.key("created").number(created);
    json.key("model").string(model);
}

void begin_answer(cv_common::json::Writer& json, std::string_view object, std::string_view model, std::int64_t created)
{
    begin_envelope(json, object, model, created);
    json.key("choices").begin_array().begin_object();
    json.key("index").number(std::uint64_t{0});
}

void write_usage(cv_common::json::Writer& json, const cv_llama::Usage& usage)
{
    json.key("usage").begin_object();
    json.key("prompt_tokens").number(std::uint64_t{usage.prompt_tokens});
    json.key("completion_tokens").number(std::uint64_t{usage.completion_tokens});
    json.key("total_tokens").number(std::uint64_t{usage.prompt_tokens} + usage.completion_tokens);
    json.key("prompt_tokens_details")
        .begin_object()
        .key("cached_tokens")
        .number(std::uint64_t{usage.cached_tokens})
        .end_object();
    json.end_object();
}

std::string end_answer(cv_common::json::Writer& json)
{
    json.end_object().end_array().end_object();
    return json.take();
}

}  // namespace

std::optional<std::string_view> validate_chat_request(const ChatCompletionRequest& request)
{
    const auto& messages = request.messages;
    if (is_blank(request.model)) return "model is required";
    if (messages.empty()) return "messages must not be empty";
    if (std::ranges::any_of(messages, [](const ChatMessage& m) { return is_blank(m.role); })) {
        return "message role must not be empty";
    }
    if (std::ranges::any_of(messages, [](const ChatMessage& m) { return is_blank(m.content); })) {
        return "message content must not be empty";
    }
    // The prompt goes to llama.cpp as a C string.
    if (std::ranges::any_of(messages, [](const ChatMessage& m) { return m.content.contains('\0'); })) {
        return "message content must not contain a NUL character";
    }
    if (request.max_tokens == 0u) return "max_tokens must be greater than zero";
    if (const auto t = request.temperature; t && !(std::isfinite(*t) && *t >= 0.0f && *t <= 2.0f)) {
        return "temperature must be between 0.0 and 2.0";
    }
    return std::nullopt;
}

void apply_chat_defaults(ChatCompletionRequest& request, const cv_config::EngineConfig& config)
{
    if (!request.temperature) request.temperature = config.temperature_default;
    if (!request.max_tokens) request.max_tokens = config.max_tokens_default;
}

std::string chat_completion_json(std::string_view model, const cv_llama::Answer& answer, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion", model, created);
    json.key("message");
    cv_llama::write_json(json, ChatMessage{"assistant", answer.text});
    json.key("finish_reason").string(cv_llama::finish_reason_text(answer.finish_reason));
    json.end_object().end_array();
    write_usage(json, answer.usage);
    json.end_object();
    return json.take();
}

std::string chat_chunk_json(std::string_view model, std::string_view piece, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion.chunk", model, created);
    json.key("delta").begin_object().key("content").string(piece).end_object();
    json.key("finish_reason").null();
    return end_answer(json);
}

std::string chat_finish_chunk_json(std::string_view model, cv_llama::FinishReason reason, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion.chunk", model, created);
    json.key("delta").begin_object().end_object();
    json.key("finish_reason").string(cv_llama::finish_reason_text(reason));
    return end_answer(json);
}

std::string chat_usage_chunk_json(std::string_view model, const cv_llama::Usage& usage, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_envelope(json, "chat.completion.chunk", model, created);
    json.key("choices").begin_array().end_array();
    write_usage(json, usage);
    json.end_object();
    return json.take();
}

}  // namespace cv_api
