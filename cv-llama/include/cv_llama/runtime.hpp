#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv_llama {

// The error code of a prompt that leaves no room for an answer.
inline constexpr std::string_view context_length_exceeded = "context_length_exceeded";

// Token counts of one generation.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    // Prompt tokens taken from what an earlier generation left evaluated.
    std::uint32_t cached_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

// A whole answer and what it took.
struct Answer {
    std::string text;
    Usage usage;
};

// One item of a streamed answer: a released piece of text, or the error that
// ended the generation (always the last item).
using StreamItem = cv_common::Result<std::string>;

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
};

// The inference runtime as the HTTP layer sees it.
class LlamaRuntime {
public:
    virtual ~LlamaRuntime() = default;
    // Cheap and never blocks on a running generation.
    virtual RuntimeInfo info() const = 0;
    // Generations waiting for their turn now. Cheap and never blocks.
    virtual std::size_t generations_waiting() const = 0;
    // The whole answer. The generation runs off the calling thread. Cancelling
    // the returned operation stops the generation at its next token, or, while
    // it still waits for its turn, before its prompt is evaluated.
    virtual boost::asio::awaitable<cv_common::Result<Answer>> complete(ChatCompletionRequest request) = 0;
    // The answer piece by piece; failures arrive as the stream's last item.
    // Dropping the stream stops the generation in the same way.
    virtual boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(ChatCompletionRequest request) = 0;
};

}  // namespace cv_llama
