#include "handlers/handlers.hpp"

#include "handlers/chat_completion.hpp"
#include "handlers/model_choice.hpp"
#include "http/api_error.hpp"
#include "policy/request_body.hpp"

#include "cv_common/log.hpp"
#include "cv_common/time_text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace cv_api::handlers {

namespace {

namespace log = cv_common::log;
using cv_llama::ChatCompletionRequest;

// The status access logs commonly give a request whose client closed the
// connection before the answer.
constexpr unsigned client_closed_request = 499;

// `stream` as the event shows it: Some(true), Some(false) or None.
std::string_view stream_text(const std::optional<bool>& stream)
{
    if (!stream) return "None";
    return *stream ? "Some(true)" : "Some(false)";
}

// Recorded for the access event; the connection is gone, so it is never sent.
Response client_gone_response(const Request& request)
{
    log::emit(log::Level::info, "cv_api", "chat client went away; generation cancelled",
              {log::text("request_id", request.request_id())});
    return empty_response(static_cast<http::status>(client_closed_request));
}

// Streamed: the events of a loaded model's answer, or, while the model still
// loads, a head at once and the events after the load.
awaitable<Response> streamed_chat(const ApiState& state, Request& request, ChatCompletionRequest chat,
                                  std::optional<cv_llama::ModelSource> model, cv_llama::GenerationObserver observer)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto runtime = state.models->loaded_runtime(model);
    // Refused before the head, like a whole answer, while the queue is full.
    if (runtime && runtime->queue_full()) co_return overloaded_error(std::string(cv_llama::overloaded_text));
    if (!runtime) {
        // The head goes out at once, so that keep-alive comments hold the
        // stream open while the model loads.
        StartEvents start = [chat, observer, request_id = request.request_id()](auto runtime) {
            return stream_response(std::move(runtime), chat, observer, request_id);
        };
        co_return event_stream_response(events_after_load(state.models, model, std::move(start)));
    }
    auto events =
        co_await (stream_response(std::move(runtime), std::move(chat), std::move(observer), request.request_id()) ||
                  request.client_gone());
    if (events.index() == 1) co_return client_gone_response(request);
    co_return event_stream_response(std::move(std::get<0>(events)));
}

// Whole: waits for the model, then for its answer.
awaitable<Response> whole_chat(const ApiState& state, Request& request, ChatCompletionRequest chat,
                               std::optional<cv_llama::ModelSource> model, cv_llama::GenerationObserver observer)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto runtime = co_await (state.models->runtime(model) || request.client_gone());
    if (runtime.index() == 1) co_return client_gone_response(request);
    if (!std::get<0>(runtime)) co_return model_pool_error(std::get<0>(runtime).error());
    auto outcome = co_await ((*std::get<0>(runtime))->complete(chat, std::move(observer)) || request.client_gone());
    if (outcome.index() == 1) co_return client_gone_response(request);
    auto& answer = std::get<0>(outcome);
    if (!answer) {
        const std::string& message = answer.error().message();
        if (answer.error().code() == cv_llama::overloaded) co_return overloaded_error(message);
        if (cv_llama::refuses_request(answer.error())) {
            co_return api_error(http::status::bad_request, message, "invalid_request_error", answer.error().code());
        }
        log::emit(log::Level::error, "cv_api", "runtime error",
                  {log::text("request_id", request.request_id()), log::text("error", message)});
        const bool too_slow = answer.error().code() == cv_llama::grammar_too_slow;
        co_return api_error(http::status::internal_server_error, message, "internal_error",
                            too_slow ? cv_llama::grammar_too_slow : "runtime_error");
    }
    co_return json_response(http::status::ok, chat_completion_json(chat.model, *answer, cv_common::unix_seconds_now()));
}

}  // namespace

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with
// the operator new it inlined here (a false positive of -Wmismatched-new-delete
// on Asio's awaitable frames); the frame is allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<Response> chat_completions(const ApiState& state, Request& request)
{
    auto body = co_await read_json_body<ChatCompletionRequest>(request);
    if (!body) {
        const bool too_large = body.error().status == http::status::payload_too_large;
        co_return invalid_json_body(body.error(), too_large ? "request_too_large" : "invalid_json");
    }
    ChatCompletionRequest chat = std::move(*body);
    log::emit(log::Level::info, "cv_api", "chat completion request",
              {log::text("request_id", request.request_id()), log::text("model", chat.model),
               log::display("stream", stream_text(chat.stream))});

    if (const auto problem = validate_chat_request(chat)) {
        co_return api_error(http::status::bad_request, std::string(*problem), "invalid_request_error",
                            "invalid_request");
    }
    apply_chat_defaults(chat, *state.config);

    // Nobody waits for an answer whose client has gone: the generation is
    // cancelled, or never starts when it was still waiting for its turn.
    auto observer = generation_observer(state.metrics, request.request_id(), request.received_at());
    auto model = co_await library_model_named(state, chat.model);
    if (!model) co_return library_lookup_error(model.error());
    if (chat.stream.value_or(false)) {
        co_return co_await streamed_chat(state, request, std::move(chat), std::move(*model), std::move(observer));
    }
    co_return co_await whole_chat(state, request, std::move(chat), std::move(*model), std::move(observer));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace cv_api::handlers
