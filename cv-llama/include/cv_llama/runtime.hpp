#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/embedding.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_llama {

// The error code of a prompt that leaves no room for an answer.
inline constexpr std::string_view context_length_exceeded = "context_length_exceeded";
// The error code of a request the model cannot follow (a schema that has no
// grammar, a token id beyond the vocabulary).
inline constexpr std::string_view invalid_request = "invalid_request";
// The error code of a request whose rendering by the model's chat template
// went beyond a bound (nesting, steps, memory, output or time).
inline constexpr std::string_view template_budget_exceeded = "template_budget_exceeded";

// The error code of an answer ended because drawing one token under its
// grammar took longer than CV_LLAMA_GRAMMAR_TOKEN_MS.
inline constexpr std::string_view grammar_too_slow = "grammar_too_slow";

// True for the failures above but grammar_too_slow, which this request brought about and which
// another request may not: they are answered as invalid requests.
bool refuses_request(const cv_common::Error& error);

// The error code of a generation refused because too many wait for their
// turn already (CV_LLAMA_QUEUE); trying again later may succeed.
inline constexpr std::string_view overloaded = "overloaded";
inline constexpr std::string_view overloaded_text = "too many generations are waiting; try again later";

// Token counts of one generation.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    // Prompt tokens taken from what an earlier generation left evaluated.
    std::uint32_t cached_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

// Why an answer ended: the model ended it, it was cut where the token budget
// or the context ran out, or it ended with calls to tools.
enum class FinishReason { stop, length, tool_calls };

// "stop", "length" or "tool_calls", as chat clients read it.
std::string_view finish_reason_text(FinishReason reason);

// A whole answer and what it took.
struct Answer {
    std::string text;
    Usage usage;
    FinishReason finish_reason = FinishReason::stop;
    // A reasoning block's text, when reasoning is kept apart from the answer.
    std::string reasoning = {};
    std::vector<ToolCall> tool_calls = {};
};

// A piece of one tool call: the first piece of a call carries its id and
// name, later ones more of its arguments.
struct ToolCallPiece {
    std::size_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
};

// What one release adds to a streamed answer.
struct AnswerPiece {
    std::string content;
    std::string reasoning = {};
    std::vector<ToolCallPiece> tool_calls = {};
};

// What one generation did, however it ended; for logs and metrics.
struct GenerationReport {
    enum class End { stop, length, cancelled, failed };
    using Clock = std::chrono::steady_clock;

    End end = End::failed;
    // Counts of what was done, also when it ended early.
    Usage usage;
    // When the first answer token was drawn.
    std::optional<Clock::time_point> first_token_at;
    // Evaluating what the cache did not hold of the prompt.
    Clock::duration prompt_time{};
    // Evaluating the answer's tokens and drawing them.
    Clock::duration decode_time{};
};

// "stop", "length", "cancelled" or "error".
std::string_view end_text(GenerationReport::End end);

// Told once, on the generation thread, when a generation that began has ended.
using GenerationObserver = std::function<void(const GenerationReport&)>;

// One item of a streamed answer: a released piece, or the error that ended
// the generation (always the last item).
using StreamItem = cv_common::Result<AnswerPiece>;

// The reading end of a streamed answer. Dropping it tells the generation that
// nobody listens any more; it stops at its next release.
class PieceStream {
public:
    virtual ~PieceStream() = default;
    // The next item, or nothing once the generation has ended. Safe to cancel
    // (for example by racing it against a keep-alive timer): a cancelled call
    // loses no item.
    virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
    // The token counts, once `next` has returned nothing after an answer that
    // ended without error; zeros before that.
    virtual Usage usage() const { return {}; }
    // Why the answer ended, read like `usage`.
    virtual FinishReason finish_reason() const { return FinishReason::stop; }
};

// The inference runtime as the HTTP layer sees it.
class LlamaRuntime {
public:
    virtual ~LlamaRuntime() = default;
    // Cheap and never blocks on a running generation.
    virtual RuntimeInfo info() const = 0;
    // Generations waiting for their turn now. Cheap and never blocks.
    virtual std::size_t generations_waiting() const = 0;
    // Generations running now, each in a sequence of its own, and the tokens
    // the last step evaluated for all of them together. Cheap and never block.
    virtual std::size_t sequences_busy() const { return 0; }
    virtual std::size_t last_batch_size() const { return 0; }
    // True while a generation asked for now would be refused as overloaded.
    // Cheap and never blocks.
    virtual bool queue_full() const { return false; }
    // The whole answer. The generation runs off the calling thread. Cancelling
    // the returned operation stops the generation at its next token, or, while
    // it still waits for its turn, before its prompt is evaluated. `observer`
    // (may be empty) hears of the generation's end, cancelled ones included,
    // before the answer is returned.
    virtual boost::asio::awaitable<cv_common::Result<Answer>> complete(ChatCompletionRequest request,
                                                                       GenerationObserver observer) = 0;
    // The answer piece by piece; failures arrive as the stream's last item.
    // Dropping the stream stops the generation in the same way. `observer`
    // hears of the end before the stream's last item is given.
    virtual boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(ChatCompletionRequest request,
                                                                        GenerationObserver observer) = 0;
    // The model's pooled output for each input, normalised to unit length,
    // computed in turn with the generations and apart from their context.
    // An input beyond the model's context fails with context_length_exceeded.
    // Cancelling keeps it from starting, or stops it between batches.
    virtual boost::asio::awaitable<cv_common::Result<Embeddings>> embed(std::vector<EmbeddingInput> inputs) = 0;
};

}  // namespace cv_llama
