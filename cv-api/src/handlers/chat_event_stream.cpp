/*
 * Turns a generation's pieces into the server-sent events of a streamed chat answer.
 * stream_response starts the generation through the runtime and wraps its piece stream in
 * ChatEvents, which also holds the runtime for as long as the events live. Each call of next
 * yields one event: a chunk per piece while pieces_ is set; at the end or on failure pieces_ is
 * released, and the calls that follow yield the stored usage chunk if there is one, then "[DONE]",
 * then nothing. Releasing pieces_ is the only record that the end was reached, which is what the
 * destructor relies on.
 */
#include "handlers/chat_completion.hpp"

#include "cv_common/log.hpp"
#include "cv_common/time_text.hpp"
#include "http/api_error_body.hpp"

namespace cv_api {

namespace {

using boost::asio::awaitable;

// Builds an event from its data alone, its other member value-initialized.
ServerSentEvent data_event(std::string data) { return ServerSentEvent{{}, std::move(data)}; }

// The events of one streamed answer, read from the generation's pieces.
class ChatEvents final : public EventSource {
public:
    ChatEvents(std::shared_ptr<cv_llama::LlamaRuntime> runtime, std::unique_ptr<cv_llama::PieceStream> pieces,
               std::string model, bool include_usage, std::string request_id)
        : runtime_(std::move(runtime)),
          pieces_(std::move(pieces)),
          model_(std::move(model)),
          include_usage_(include_usage),
          request_id_(std::move(request_id))
    {
    }

    // Dropped while the generation still runs: the reader has gone.
    ~ChatEvents() override
    {
        // A null pieces_ means next already reached the end, so a finished or failed stream logs
        // nothing here.
        if (!pieces_) return;
        cv_common::log::emit(cv_common::log::Level::info, "cv_api", "chat client went away; generation cancelled",
                             {cv_common::log::text("request_id", request_id_)});
    }

    // Cancellation can only strike while waiting for a piece, which the piece
    // stream survives without losing one; the rest runs without suspending.
    awaitable<std::optional<ServerSentEvent>> next() override
    {
        if (!pieces_) {
            if (usage_event_) {
                ServerSentEvent event = data_event(std::move(*usage_event_));
                usage_event_.reset();
                co_return event;
            }
            if (done_sent_) co_return std::nullopt;
            done_sent_ = true;
            co_return data_event("[DONE]");
        }
        std::optional<cv_llama::StreamItem> item = co_await pieces_->next();
        // An absent item means the generation ended; an item holding an error means it failed;
        // only an item holding a piece gets a chunk.
        if (item && *item) {
            // Only the first chunk names the role; the flag is set on every chunk so the finish
            // chunk knows whether one did.
            const bool with_role = !role_sent_;
            role_sent_ = true;
            co_return data_event(chat_chunk_json(model_, **item, cv_common::unix_seconds_now(), with_role));
        }

        // The generation has ended or failed; nothing more is read from it.
        const cv_llama::Usage usage = pieces_->usage();
        const cv_llama::FinishReason reason = pieces_->finish_reason();
        pieces_.reset();
        // An error event takes the finish chunk's place; usage_event_ stays empty, so the next
        // call yields "[DONE]" at once.
        if (item) co_return data_event(error_json(item->error()));
        const std::int64_t now = cv_common::unix_seconds_now();
        // The usage chunk is stored, not sent: the finish chunk goes now, usage on the next call,
        // and both carry the same timestamp. A stream that had no pieces still names the role in
        // its finish chunk.
        if (include_usage_) usage_event_ = chat_usage_chunk_json(model_, usage, now);
        co_return data_event(chat_finish_chunk_json(model_, reason, now, !role_sent_));
    }

private:
    // Chooses the error body's type and code: refused requests keep their own code under
    // invalid_request_error, an overload is a server_error, a grammar that is too slow keeps its
    // code, and anything else becomes runtime_error under internal_error.
    static std::string error_json(const cv_common::Error& error)
    {
        if (cv_llama::refuses_request(error)) {
            return ApiErrorBody::make(error.message(), "invalid_request_error", error.code()).to_json();
        }
        if (error.code() == cv_llama::overloaded) {
            return ApiErrorBody::make(error.message(), "server_error", cv_llama::overloaded).to_json();
        }
        const bool too_slow = error.code() == cv_llama::grammar_too_slow;
        return ApiErrorBody::make(error.message(), "internal_error",
                                  too_slow ? cv_llama::grammar_too_slow : "runtime_error")
            .to_json();
    }

    // Never read here; holding it keeps the runtime alive for the life of these events.
    std::shared_ptr<cv_llama::LlamaRuntime> runtime_;
    std::unique_ptr<cv_llama::PieceStream> pieces_;
    std::string model_;
    bool include_usage_;
    bool role_sent_ = false;
    std::optional<std::string> usage_event_;  // after the finish chunk, before "[DONE]"
    std::string request_id_;
    bool done_sent_ = false;
};

}  // namespace

awaitable<std::unique_ptr<EventSource>> stream_response(std::shared_ptr<cv_llama::LlamaRuntime> runtime,
                                                        cv_llama::ChatCompletionRequest request,
                                                        cv_llama::GenerationObserver observer, std::string request_id)
{
    // Copied before the request is moved into the runtime.
    std::string model = request.model;
    // False when stream_options is absent or its include_usage is unset.
    const bool include_usage = request.stream_options && request.stream_options->include_usage.value_or(false);
    auto pieces = co_await runtime->stream(std::move(request), std::move(observer));
    co_return std::make_unique<ChatEvents>(std::move(runtime), std::move(pieces), std::move(model), include_usage,
                                           std::move(request_id));
}

}  // namespace cv_api
