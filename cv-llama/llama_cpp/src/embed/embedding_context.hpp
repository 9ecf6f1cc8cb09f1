#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/embedding.hpp"
#include "embed/embedding_work.hpp"
#include "load/llama_handles.hpp"
#include "runner/scheduler.hpp"

#include <llama.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <vector>

namespace cv_llama::llama_cpp {

class CachedContext;

// A llama.cpp context of its own for embeddings, beside the one that holds
// the conversations' prompt cache, created at the first request and freed
// with the conversations' context when the model idles. Its requests advance
// one batch per step of the generation thread, taking turns with the
// conversations' steps, so that a request of thousands of inputs delays a
// chat by one batch a step, not by the whole request.
//
// A model that names a pooling type of its own (an embedding model) is
// pooled by llama.cpp, which needs each input whole in one batch. A model
// that names none (a generative model) is pooled here, by the mean of its
// tokens' final embeddings, in batches of 64 tokens that may end inside an
// input: llama.cpp computes a row of logits over the whole vocabulary for
// every token an embeddings context evaluates and keeps the rows of a batch,
// which with whole inputs of thousands of tokens would take gigabytes.
// Touched only on the generation thread.
class EmbeddingContext final : public Scheduler {
public:
    // `positions`: the longest input.
    EmbeddingContext(std::shared_ptr<CachedContext> model_source, std::int32_t threads, std::int32_t positions);

    // Queues the inputs of one request; `done` gets their unit-length
    // vectors in order, or the failure, at a later step. The request ends at
    // its next turn once `stop` asks.
    void start(std::vector<EmbeddingInput> inputs, std::stop_token stop, EmbeddingWork::Done done);
    // Evaluates one batch of the request whose turn it is; false once no
    // request is left.
    bool step() override;
    void fail_all(const cv_common::Error& error) override;
    // Frees the context; the next request makes it again.
    void release();

private:
    // Makes the context for `model` unless it has one.
    cv_common::Status prepare(llama_model& model);
    // One batch of `work`: whole inputs for llama.cpp's pooling, or a run of
    // tokens for the mean taken here.
    cv_common::Status step_pooled(EmbeddingWork& work);
    cv_common::Status step_own_mean(EmbeddingWork& work);
    // Reads input `work.next`'s tokens unless they are read.
    cv_common::Status start_input(EmbeddingWork& work) const;
    void finish_front(cv_common::Result<Embeddings> result);

    std::shared_ptr<CachedContext> model_source_;
    std::int32_t threads_;
    std::int32_t positions_;
    const llama_model* model_ = nullptr;  // the model `context_` was made for
    ContextPtr context_;
    bool own_mean_ = false;  // the model names no pooling of its own
    std::deque<std::unique_ptr<EmbeddingWork>> queue_;
};

}  // namespace cv_llama::llama_cpp
