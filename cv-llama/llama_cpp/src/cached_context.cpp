/*
 * Keeps one llama.cpp context for sequence 0 and mirrors in tokens_ exactly what its memory holds,
 * so a new prompt decodes only what follows the shared prefix. `evaluate_prompt` first calls
 * `make_room`, which recreates the context, losing the cache, when it has too few positions or too
 * small a micro-batch. It then trims the memory to the reusable prefix and decodes the rest in
 * batch_size chunks, and `evaluate` appends drawn tokens the same way. A decode failure, an
 * encoder model, or a memory that cannot drop its tail clears the memory and tokens_ together,
 * keeping the two in step.
 */
#include "cached_context.hpp"

#include "cv_common/log.hpp"

#include <algorithm>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

// The sequence that holds the conversation.
constexpr llama_seq_id sequence = 0;

// Counts the leading tokens that are equal in both spans, stopping at the shorter one.
std::size_t common_prefix_length(std::span<const llama_token> a, std::span<const llama_token> b)
{
    const auto [end_a, end_b] = std::ranges::mismatch(a, b);
    return static_cast<std::size_t>(end_a - a.begin());
}

}  // namespace

CachedContext::CachedContext(std::shared_ptr<llama_model> model, Options options)
    : model_(std::move(model)), options_(options)
{
    // llama.cpp cuts a batch to the context; one asked for larger would never
    // be found in the context, which would then be made anew every time.
    options_.batch_size = std::min(options_.batch_size, options_.ceiling);
}

cv_common::Status CachedContext::make_room(std::int32_t positions, std::int32_t prompt_size)
{
    // An encoder reads the whole prompt in one micro-batch.
    const bool encoder = llama_model_has_encoder(model_.get());
    // With an encoder, a batch of 512 and a 900-token prompt give a micro-batch of 900.
    const std::int32_t batch = encoder ? std::max(options_.batch_size, prompt_size) : options_.batch_size;
    // The existing context is kept only when it has enough positions and a large enough
    // micro-batch; otherwise it is rebuilt and its cache lost.
    if (context_ && static_cast<std::int64_t>(llama_n_ctx(context_.get())) >= positions &&
        static_cast<std::int64_t>(llama_n_ubatch(context_.get())) >= batch)
        return {};

    // With first_size 4096, ceiling 12000 and 10000 positions, size doubles from 4096 to 8192 to
    // 16384, then is cut to 12000; a request beyond the ceiling gets the ceiling.
    std::int64_t size = std::min(options_.first_size, options_.ceiling);
    while (size < positions && size < options_.ceiling) size *= 2;
    size = std::min<std::int64_t>(size, options_.ceiling);
    if (context_) {
        cv_common::log::emit(
            cv_common::log::Level::debug, "cv_llama", "context recreated larger; its cached prompt is lost",
            {cv_common::log::display("from", llama_n_ctx(context_.get())), cv_common::log::display("to", size)});
    }
    // release also empties tokens_, since the new context holds nothing.
    release();

    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(size);
    params.n_batch = static_cast<std::uint32_t>(batch);
    params.n_ubatch = static_cast<std::uint32_t>(batch);
    params.n_seq_max = 1;
    params.n_threads = options_.threads;
    params.n_threads_batch = options_.threads;
    params.no_perf = true;
    context_.reset(llama_init_from_model(model_.get(), params));
    if (!context_) return fail("failed to create llama.cpp context");
    return {};
}

cv_common::Status CachedContext::warm_up()
{
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    // Falls back from BOS to EOS, then to id 0, so there is always some token to run.
    llama_token token = llama_vocab_bos(vocab);
    if (token == LLAMA_TOKEN_NULL) token = llama_vocab_eos(vocab);
    if (token == LLAMA_TOKEN_NULL) token = 0;
    auto evaluated = evaluate_prompt(std::span(&token, 1), 2);
    // forget runs whether or not evaluation succeeded, so the cache is left empty either way.
    forget();
    if (!evaluated) return std::unexpected(evaluated.error());
    return {};
}

cv_common::Result<std::int32_t> CachedContext::evaluate_prompt(std::span<const llama_token> prompt,
                                                               std::int32_t positions)
{
    if (auto room = make_room(positions, static_cast<std::int32_t>(prompt.size())); !room)
        return std::unexpected(room.error());
    // Encoder models never reuse the cache.
    if (llama_model_has_encoder(model_.get())) return evaluate_encoded(prompt);

    std::size_t reused = options_.reuse ? common_prefix_length(tokens_, prompt) : 0;
    // The last prompt token is evaluated again so that its logits are fresh.
    reused = std::min(reused, prompt.size() - 1);
    // Cached [a,b,c] with prompt [a,b,c]: 3 shared tokens are capped at 2, the memory is cut from
    // position 2, and c is decoded again.
    if (reused < tokens_.size()) {
        // A model whose memory cannot drop a tail (a recurrent one) starts over.
        if (llama_memory_seq_rm(llama_get_memory(context_.get()), sequence, static_cast<llama_pos>(reused), -1)) {
            tokens_.resize(reused);
        } else {
            forget();
            reused = 0;
        }
    }
    if (auto evaluated = decode(prompt.subspan(reused)); !evaluated) return std::unexpected(evaluated.error());
    return static_cast<std::int32_t>(reused);
}

cv_common::Result<std::int32_t> CachedContext::evaluate_encoded(std::span<const llama_token> prompt)
{
    // The encoder path always starts from an empty memory, which is why it reports 0 cached
    // tokens.
    forget();
    llama_batch batch =
        llama_batch_get_one(const_cast<llama_token*>(prompt.data()), static_cast<std::int32_t>(prompt.size()));
    if (const std::int32_t code = llama_encode(context_.get(), batch); code != 0)
        return fail("llama.cpp encoder evaluation failed with code " + std::to_string(code));
    // The decoder starts from the model's own start token, or from BOS when the model has none.
    llama_token start = llama_model_decoder_start_token(model_.get());
    if (start == LLAMA_TOKEN_NULL) start = llama_vocab_bos(llama_model_get_vocab(model_.get()));
    if (auto evaluated = evaluate(start); !evaluated) return std::unexpected(evaluated.error());
    return 0;
}

cv_common::Status CachedContext::evaluate(llama_token token) { return decode(std::span(&token, 1)); }

cv_common::Status CachedContext::decode(std::span<const llama_token> tokens)
{
    const auto batch_size = static_cast<std::size_t>(options_.batch_size);
    // 1300 tokens with a batch of 512 are decoded as 512, 512 and 276.
    for (std::size_t at = 0; at < tokens.size(); at += batch_size) {
        const auto part = tokens.subspan(at, std::min(batch_size, tokens.size() - at));
        // llama.cpp reads the tokens and places them after the sequence's last position.
        llama_batch batch =
            llama_batch_get_one(const_cast<llama_token*>(part.data()), static_cast<std::int32_t>(part.size()));
        if (const std::int32_t code = llama_decode(context_.get(), batch); code != 0) {
            // What the failed batch left in the memory is unknown.
            forget();
            return fail("llama.cpp decode failed with code " + std::to_string(code));
        }
        // tokens_ grows only after a chunk succeeds, so it never lists tokens the memory lacks.
        tokens_.insert(tokens_.end(), part.begin(), part.end());
    }
    return {};
}

void CachedContext::forget()
{
    // Passing false clears the memory's metadata without also clearing its data buffers.
    if (context_) llama_memory_clear(llama_get_memory(context_.get()), false);
    tokens_.clear();
}

void CachedContext::release()
{
    context_.reset();
    tokens_.clear();
}

void CachedContext::replace_model(std::shared_ptr<llama_model> model)
{
    // The context is freed before the model is swapped, so no context outlives the model it was
    // built from.
    release();
    model_ = std::move(model);
}

}  // namespace cv_llama::llama_cpp
