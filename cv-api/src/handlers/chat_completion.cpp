/*
 * Builds the JSON texts of a chat answer: the whole non-streamed completion and three kinds of
 * streamed chunk, each written in document order into one Writer and then taken as a string.
 * begin_envelope opens the outer object with id, object, created and model. begin_answer then
 * opens a choices array holding one choice with index 0, which the caller must close, either
 * through end_answer or by hand as chat_completion_json does before it adds usage at the top
 * level. The write_ helpers each add one keyed member, or one value after a key the caller wrote,
 * into whatever object is open. apply_chat_defaults stands apart and fills gaps in the request
 * from the configuration.
 */
#include "handlers/chat_completion.hpp"

#include "cv_common/json_writer.hpp"
#include "cv_common/text.hpp"

namespace cv_api {

namespace {

using cv_llama::ChatCompletionRequest;

// Leaves the outer object open; the caller adds choices or usage and closes it.
void begin_envelope(cv_common::json::Writer& json, std::string_view object, std::string_view model,
                    std::int64_t created)
{
    json.begin_object();
    json.key("id").string(chat_completion_id);
    json.key("object").string(object);
    json.key("created").number(created);
    json.key("model").string(model);
}

// Leaves three levels open (the outer object, the choices array and the single choice), so the
// caller must close all three.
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
    // Derived here rather than read from usage: 1200 prompt and 300 completion tokens give 1500.
    json.key("total_tokens").number(std::uint64_t{usage.prompt_tokens} + usage.completion_tokens);
    // cached_tokens is written even when it is zero, always nested under prompt_tokens_details.
    json.key("prompt_tokens_details")
        .begin_object()
        .key("cached_tokens")
        .number(std::uint64_t{usage.cached_tokens})
        .end_object();
    json.end_object();
}

// The answer as the message of its choice: `content` null when the answer is
// only calls, the reasoning when it was kept apart.
void write_answer_message(cv_common::json::Writer& json, const cv_llama::Answer& answer)
{
    json.begin_object().key("role").string("assistant").key("content");
    // An answer with no text and no calls still gets an empty string; null appears only when calls
    // stand in for the text.
    if (answer.text.empty() && !answer.tool_calls.empty()) {
        json.null();
    } else {
        json.string(answer.text);
    }
    // reasoning_content and tool_calls are left out when empty rather than written as empty
    // values.
    if (!answer.reasoning.empty()) json.key("reasoning_content").string(answer.reasoning);
    if (!answer.tool_calls.empty()) {
        json.key("tool_calls").begin_array();
        for (const cv_llama::ToolCall& call : answer.tool_calls) cv_llama::write_json(json, call);
        json.end_array();
    }
    json.end_object();
}

// The first piece of a call names it; later ones carry more of its arguments.
void write_tool_call_pieces(cv_common::json::Writer& json, const std::vector<cv_llama::ToolCallPiece>& calls)
{
    json.key("tool_calls").begin_array();
    for (const cv_llama::ToolCallPiece& call : calls) {
        json.begin_object().key("index").number(std::uint64_t{call.index});
        // The id and the type appear only on a piece that carries an id; arguments is written on
        // every piece, possibly as an empty string.
        if (!call.id.empty()) json.key("id").string(call.id).key("type").string("function");
        json.key("function").begin_object();
        if (!call.name.empty()) json.key("name").string(call.name);
        json.key("arguments").string(call.arguments);
        json.end_object().end_object();
    }
    json.end_array();
}

// Closes the choice, the choices array and the outer object that begin_answer opened, in that
// order, then hands over the text.
std::string end_answer(cv_common::json::Writer& json)
{
    json.end_object().end_array().end_object();
    return json.take();
}

}  // namespace

void apply_chat_defaults(ChatCompletionRequest& request, const cv_config::EngineConfig& config)
{
    // Only absent values are filled: a temperature of 0 sent by the client is kept, and the
    // default budget goes into max_tokens.
    if (!request.temperature) request.temperature = config.temperature_default;
    if (!request.token_budget()) request.max_tokens = config.max_tokens_default;
}

std::string chat_completion_json(std::string_view model, const cv_llama::Answer& answer, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion", model, created);
    json.key("message");
    write_answer_message(json, answer);
    json.key("finish_reason").string(cv_llama::finish_reason_text(answer.finish_reason));
    // Closes the choice and the choices array but not the outer object, since usage follows
    // choices at the top level.
    json.end_object().end_array();
    write_usage(json, answer.usage);
    json.end_object();
    return json.take();
}

std::string chat_chunk_json(std::string_view model, const cv_llama::AnswerPiece& piece, std::int64_t created,
                            bool with_role)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion.chunk", model, created);
    json.key("delta").begin_object();
    if (with_role) json.key("role").string("assistant");
    // A piece holding only reasoning "x" gives a delta of just reasoning_content "x"; a piece
    // holding nothing gives "content":"".
    if (!piece.content.empty() || (piece.reasoning.empty() && piece.tool_calls.empty())) {
        json.key("content").string(piece.content);
    }
    if (!piece.reasoning.empty()) json.key("reasoning_content").string(piece.reasoning);
    if (!piece.tool_calls.empty()) write_tool_call_pieces(json, piece.tool_calls);
    json.end_object();
    // Every piece chunk sends null here; only the finish chunk names a reason.
    json.key("finish_reason").null();
    return end_answer(json);
}

std::string chat_finish_chunk_json(std::string_view model, cv_llama::FinishReason reason, std::int64_t created,
                                   bool with_role)
{
    cv_common::json::Writer json;
    begin_answer(json, "chat.completion.chunk", model, created);
    json.key("delta").begin_object();
    if (with_role) json.key("role").string("assistant");
    // The delta ends up either as an empty object or as one holding only the role.
    json.end_object();
    json.key("finish_reason").string(cv_llama::finish_reason_text(reason));
    return end_answer(json);
}

std::string chat_usage_chunk_json(std::string_view model, const cv_llama::Usage& usage, std::int64_t created)
{
    cv_common::json::Writer json;
    begin_envelope(json, "chat.completion.chunk", model, created);
    // choices is written as an empty array rather than left out.
    json.key("choices").begin_array().end_array();
    write_usage(json, usage);
    json.end_object();
    return json.take();
}

}  // namespace cv_api
