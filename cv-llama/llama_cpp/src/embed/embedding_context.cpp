#include "embed/embedding_context.hpp"

#include "cv_llama/runtime.hpp"
#include "load/llama_log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

// Sequences in one batch: llama.cpp keeps per-sequence state for each.
constexpr std::uint32_t sequences_per_batch = 64;
// Tokens in one batch, unless one input alone is longer. Pooling needs no
// logits, yet llama.cpp computes a row over the whole vocabulary for each
// token of a batch and copies it out: 1.2 MB a token with a 150k vocabulary,
// kept until the context is freed. llama-server's embeddings are bounded by
// its 512-token physical batch too.
constexpr std::size_t tokens_per_batch = 512;

struct BatchFree {
    void operator()(llama_batch* batch) const { llama_batch_free(*batch); }
};

ContextPtr context_for(llama_model& model, std::int32_t threads, std::int32_t positions,
                       enum llama_pooling_type pooling)
{
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(positions);
    // Each input is pooled whole, so it must fit one micro-batch.
    params.n_batch = static_cast<std::uint32_t>(positions);
    params.n_ubatch = static_cast<std::uint32_t>(positions);
    params.n_seq_max = sequences_per_batch;
    params.kv_unified = true;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    params.embeddings = true;
    params.pooling_type = pooling;
    params.no_perf = true;
    return ContextPtr(llama_init_from_model(&model, params));
}

void normalise(std::span<float> vector)
{
    double squares = 0;
    for (const float value : vector) squares += static_cast<double>(value) * value;
    const double norm = std::sqrt(squares);
    if (norm == 0) return;
    for (float& value : vector) value = static_cast<float>(value / norm);
}

cv_common::Error too_long(std::size_t index, std::size_t tokens, std::int32_t positions)
{
    return cv_common::Error(fmt::format("input {} has {} tokens, more than the {} the model's context holds", index,
                                        tokens, positions))
        .with_code(std::string(context_length_exceeded));
}

}  // namespace

cv_common::Result<Embeddings> EmbeddingContext::embed(llama_model& model, const std::vector<EmbeddingInput>& inputs,
                                                      std::stop_token stop)
{
    if (auto prepared = prepare(model); !prepared) return std::unexpected(prepared.error());
    Embeddings out;
    std::vector<std::vector<llama_token>> group;
    std::size_t group_tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto tokens = tokens_of(model, inputs[i]);
        if (!tokens) return std::unexpected(tokens.error());
        if (tokens->size() > static_cast<std::size_t>(positions_))
            return cv_common::fail(too_long(i, tokens->size(), positions_));
        if (!group.empty() &&
            (group_tokens + tokens->size() > tokens_per_batch || group.size() == sequences_per_batch)) {
            if (stop.stop_requested()) return cv_common::fail("generation cancelled");
            if (auto decoded = decode_group(group, out); !decoded) return std::unexpected(decoded.error());
            group.clear();
            group_tokens = 0;
        }
        group_tokens += tokens->size();
        out.prompt_tokens += static_cast<std::uint32_t>(tokens->size());
        group.push_back(std::move(*tokens));
    }
    if (!group.empty()) {
        if (stop.stop_requested()) return cv_common::fail("generation cancelled");
        if (auto decoded = decode_group(group, out); !decoded) return std::unexpected(decoded.error());
    }
    return out;
}

cv_common::Status EmbeddingContext::prepare(llama_model& model)
{
    if (context_ && model_ == &model) return {};
    context_.reset();
    LlamaErrors errors;
    context_ = context_for(model, threads_, positions_, LLAMA_POOLING_TYPE_UNSPECIFIED);
    // A model that names no pooling of its own is pooled by the mean.
    if (context_ && llama_pooling_type(context_.get()) == LLAMA_POOLING_TYPE_NONE)
        context_ = context_for(model, threads_, positions_, LLAMA_POOLING_TYPE_MEAN);
    if (!context_) return cv_common::fail(errors.explain("failed to create the embeddings context"));
    model_ = &model;
    return {};
}

void EmbeddingContext::release()
{
    context_.reset();
    model_ = nullptr;
}

cv_common::Result<std::vector<llama_token>> EmbeddingContext::tokens_of(const llama_model& model,
                                                                        const EmbeddingInput& input) const
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (const auto* ids = std::get_if<std::vector<std::int32_t>>(&input)) {
        const std::int32_t known = llama_vocab_n_tokens(vocab);
        for (const std::int32_t id : *ids) {
            if (id < 0 || id >= known)
                return cv_common::fail(
                    cv_common::Error(fmt::format("token id {} is not in the model's vocabulary of {}", id, known))
                        .with_code("invalid_request"));
        }
        return std::vector<llama_token>(ids->begin(), ids->end());
    }
    const std::string& text = std::get<std::string>(input);
    const auto length = static_cast<std::int32_t>(text.size());
    // Special tokens written in the text stay text.
    const std::int32_t needed = -llama_tokenize(vocab, text.data(), length, nullptr, 0, true, false);
    std::vector<llama_token> tokens(static_cast<std::size_t>(std::max(needed, 0)));
    const std::int32_t written = llama_tokenize(vocab, text.data(), length, tokens.data(),
                                                static_cast<std::int32_t>(tokens.size()), true, false);
    if (written < 0) return cv_common::fail("failed to tokenize input");
    tokens.resize(static_cast<std::size_t>(written));
    return tokens;
}

cv_common::Status EmbeddingContext::decode_group(const std::vector<std::vector<llama_token>>& group, Embeddings& out)
{
    std::size_t total = 0;
    for (const auto& tokens : group) total += tokens.size();
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(total), 0, 1);
    const std::unique_ptr<llama_batch, BatchFree> owned(&batch);
    for (std::size_t sequence = 0; sequence < group.size(); ++sequence) {
        const auto& tokens = group[sequence];
        for (std::size_t position = 0; position < tokens.size(); ++position) {
            const std::int32_t at = batch.n_tokens++;
            batch.token[at] = tokens[position];
            batch.pos[at] = static_cast<llama_pos>(position);
            batch.n_seq_id[at] = 1;
            batch.seq_id[at][0] = static_cast<llama_seq_id>(sequence);
            batch.logits[at] = 1;
        }
    }
    LlamaErrors errors;
    const std::int32_t status = llama_decode(context_.get(), batch);
    if (llama_memory_t memory = llama_get_memory(context_.get())) llama_memory_clear(memory, true);
    if (status != 0) return cv_common::fail(errors.explain(fmt::format("embedding failed (llama_decode {})", status)));

    const auto width = static_cast<std::size_t>(llama_model_n_embd_out(llama_get_model(context_.get())));
    for (std::size_t sequence = 0; sequence < group.size(); ++sequence) {
        const float* pooled = llama_get_embeddings_seq(context_.get(), static_cast<llama_seq_id>(sequence));
        if (pooled == nullptr) return cv_common::fail("embedding failed: no pooled output");
        auto& vector = out.vectors.emplace_back(pooled, pooled + width);
        normalise(vector);
    }
    return {};
}

}  // namespace cv_llama::llama_cpp
