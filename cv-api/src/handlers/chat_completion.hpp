#pragma once

#include "cv_api/metrics.hpp"
#include "http/event_stream.hpp"

#include "cv_config/engine_config.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The chat answer in the common chat-completion shape: request rules, the
// whole answer's body and the event stream of a streamed answer.
namespace cv_api {

// Every answer and chunk carries this id.
inline constexpr std::string_view chat_completion_id = "chatcmpl-local";

// The first rule the request breaks, checked in this order: model, messages,
// every role, every content (not blank, then without NUL; a message that
// calls tools may have none), max_tokens, temperature, then the sampling
// controls, the response format and the tools, each message naming the field
// and what it must be. Nothing when it is acceptable.
std::optional<std::string> validate_chat_request(const cv_llama::ChatCompletionRequest& request);

// Fills an absent temperature, and a token budget when neither max_tokens nor
// max_completion_tokens is given, from the configuration.
void apply_chat_defaults(cv_llama::ChatCompletionRequest& request, const cv_config::EngineConfig& config);

// The non-streamed answer: one assistant choice (its tool calls and reasoning
// when there are any), its finish_reason, and the token counts.
std::string chat_completion_json(std::string_view model, const cv_llama::Answer& answer, std::int64_t created);
// One streamed piece, finish_reason null: a delta with the role when asked
// (the stream's first chunk), `content` (also when empty, unless the piece
// carries something else), `reasoning_content` and `tool_calls` when it has
// them.
std::string chat_chunk_json(std::string_view model, const cv_llama::AnswerPiece& piece, std::int64_t created,
                            bool with_role = false);
// The chunk that ends every stream that did not fail: the finish_reason and a
// delta that is empty, or holds the role when no chunk did before.
std::string chat_finish_chunk_json(std::string_view model, cv_llama::FinishReason reason, std::int64_t created,
                                   bool with_role = false);
// The usage chunk after it: no choices, the token counts.
std::string chat_usage_chunk_json(std::string_view model, const cv_llama::Usage& usage, std::int64_t created);

// Starts the generation and returns its events: a chunk per piece, each with
// its own `created`; an error event for a failure; the finish chunk after the
// last piece when the request asks for usage, tools or a response format, and
// the usage chunk when it asks for usage; "[DONE]" last. For tools or a
// response format, the first chunk also carries the role, as SDKs that put a
// stream together expect. The events hold the runtime and the pieces: dropping them (a
// client that went away) stops the generation at its next release, which is logged with `request_id`. `observer` hears
// of the generation's end.
boost::asio::awaitable<std::unique_ptr<EventSource>> stream_response(std::shared_ptr<cv_llama::LlamaRuntime> runtime,
                                                                     cv_llama::ChatCompletionRequest request,
                                                                     cv_llama::GenerationObserver observer,
                                                                     std::string request_id);

// What a chat does when its generation ends: one log line (the token counts,
// the first token's delay since `arrival`, tokens per second and how it
// ended, cancelled included) and the generation metrics.
cv_llama::GenerationObserver generation_observer(std::shared_ptr<Metrics> metrics, std::string request_id,
                                                 std::chrono::steady_clock::time_point arrival);

}  // namespace cv_api
