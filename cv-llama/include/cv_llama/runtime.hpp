#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace cv_llama {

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
};

// The inference runtime as the HTTP layer sees it.
class LlamaRuntime {
public:
    virtual ~LlamaRuntime() = default;
    // Cheap and never blocks on a running generation.
    virtual RuntimeInfo info() const = 0;
    // The whole answer. The generation runs off the calling thread.
    virtual boost::asio::awaitable<cv_common::Result<std::string>> complete(ChatCompletionRequest request) = 0;
    // The answer piece by piece; failures arrive as the stream's last item.
    virtual boost::asio::awaitable<std::unique_ptr<PieceStream>> stream(ChatCompletionRequest request) = 0;
};

}  // namespace cv_llama
