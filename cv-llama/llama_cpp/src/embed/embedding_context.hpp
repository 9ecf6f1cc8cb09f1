#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/embedding.hpp"
#include "load/llama_handles.hpp"

#include <llama.h>

#include <cstdint>
#include <stop_token>
#include <vector>

namespace cv_llama::llama_cpp {

// A llama.cpp context of its own for embeddings, beside the one that holds
// the conversations' prompt cache, created at the first request and freed
// with the conversations' context when the model idles. Pools by
// the model's own pooling type, or by the mean of the tokens when the model
// names none. Touched only on the generation thread.
class EmbeddingContext {
public:
    // `positions`: the longest input.
    EmbeddingContext(std::int32_t threads, std::int32_t positions) : threads_(threads), positions_(positions) {}

    // Unit-length vectors of `inputs` in order. Inputs are packed into
    // batches of up to 512 tokens (an input longer than that alone), each
    // input its own sequence. Stops between batches once `stop` asks.
    cv_common::Result<Embeddings> embed(llama_model& model, const std::vector<EmbeddingInput>& inputs,
                                        std::stop_token stop);
    // Frees the context; the next request makes it again.
    void release();

private:
    cv_common::Status prepare(llama_model& model);
    cv_common::Result<std::vector<llama_token>> tokens_of(const llama_model& model, const EmbeddingInput& input) const;
    cv_common::Status decode_group(const std::vector<std::vector<llama_token>>& group, Embeddings& out);

    std::int32_t threads_;
    std::int32_t positions_;
    const llama_model* model_ = nullptr;  // the model `context_` was made for
    ContextPtr context_;
};

}  // namespace cv_llama::llama_cpp
