#include "batch/cached_context.hpp"
#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"
#include "embed/embedding_context.hpp"
#include "runner/generation_runner.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {

// Embedding batches hold whole inputs; beyond this, their KV cache would
// rival the conversations' own for little use.
constexpr std::int32_t most_embedding_positions = 8192;

std::int32_t LlamaCppRuntime::embedding_positions() const
{
    return std::min(context_ceiling_, most_embedding_positions);
}

boost::asio::awaitable<cv_common::Result<Embeddings>> LlamaCppRuntime::embed(std::vector<EmbeddingInput> inputs)
{
    auto result = std::make_shared<cv_common::Result<Embeddings>>(cv_common::fail("embedding did not run"));
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice.
    GenerationStart work = [result, inputs = std::move(inputs), embeddings = embeddings_](Emitter, std::stop_token stop,
                                                                                          Finish finish) mutable {
        embeddings->start(std::move(inputs), std::move(stop),
                          [result, finish = std::move(finish)](cv_common::Result<Embeddings> embedded) mutable {
                              *result = std::move(embedded);
                              if (!*result) return finish(std::unexpected(result->error()));
                              finish(Answer{});
                          });
    };
    auto ran = co_await runner_->complete(std::move(work));
    if (!ran) co_return std::unexpected(ran.error());
    co_return std::move(*result);
}

}  // namespace cv_llama::llama_cpp
