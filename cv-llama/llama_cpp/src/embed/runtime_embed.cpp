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
    auto job = [result, inputs = std::move(inputs), context = context_,
                embeddings = embeddings_](std::stop_token stop) {
        if (!context->has_model()) {
            *result = cv_common::fail("the model is not loaded after a lost RPC worker");
            return;
        }
        *result = embeddings->embed(context->model(), inputs, std::move(stop));
    };
    auto ran = co_await runner_->run(std::move(job));
    if (!ran) co_return std::unexpected(ran.error());
    co_return std::move(*result);
}

}  // namespace cv_llama::llama_cpp
