/*
 * Keeps one llama.cpp context and, per sequence, the tokens whose cells it holds, with held_cells_
 * counting cells in the cache and parked_cells_ those in host copies. create, reached through
 * grow, rebuilds the context, clearing the tokens of sequences in the cache while parked ones keep
 * theirs. reuse trims a sequence to the prefix it shares with a new prompt, unparking it first;
 * park and unpark move a sequence's state between the cache and a host byte copy. decode appends
 * each evaluated token to its sequence, and a failed creation or decode goes through forget, which
 * empties every sequence, parked copies included.
 */
#include "batch/cached_context.hpp"

#include "cv_common/log.hpp"
#include "load/context_budget.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

}  // namespace

// At least one sequence: held_ is never empty, and options_.sequences is set from it, so 0 becomes
// 1.
CachedContext::CachedContext(std::shared_ptr<llama_model> model, Options options)
    : model_(std::move(model)), options_(options), held_(static_cast<std::size_t>(std::max(options.sequences, 1)))
{
    options_.sequences = static_cast<std::int32_t>(held_.size());
    // llama.cpp cuts a batch to the context; one asked for larger would never
    // be found in the context, which would then be made anew every time.
    options_.batch_size = std::min(options_.batch_size, options_.ceiling);
}

std::int32_t CachedContext::size() const
{
    return context_ ? static_cast<std::int32_t>(llama_n_ctx(context_.get())) : 0;
}

// Parked cells are not in held_cells_, so parking a sequence raises this; before creation it is 0.
std::int32_t CachedContext::free_cells() const { return size() - held_cells_; }

cv_common::Status CachedContext::grow(std::int32_t cells)
{
    // 64-bit so doubling cannot overflow. Example: first size 4096, ceiling 16384 and 10000 cells
    // wanted go 4096, 8192, 16384; an existing 8192 context asked for 1 cell still doubles to
    // 16384.
    std::int64_t next =
        context_ ? 2 * static_cast<std::int64_t>(size()) : std::min(options_.first_size, options_.ceiling);
    while (next < cells && next < options_.ceiling) next *= 2;
    next = std::min<std::int64_t>(next, options_.ceiling);
    if (context_) {
        cv_common::log::emit(cv_common::log::Level::debug, "cv_llama",
                             "context recreated larger; the prompts in its cache are lost",
                             {cv_common::log::display("from", size()), cv_common::log::display("to", next)});
    }
    return create(static_cast<std::int32_t>(next));
}

cv_common::Status CachedContext::create(std::int32_t size)
{
    // The cells go with the old context; parked copies come back into the new one.
    context_.reset();
    // Sequences in the cache lose their tokens with it; parked ones keep their tokens and their
    // copy.
    for (Held& held : held_) {
        if (held.parked.empty()) held.tokens.clear();
    }
    held_cells_ = 0;
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(size);
    params.n_batch = static_cast<std::uint32_t>(options_.batch_size);
    // n_ubatch equals n_batch, so llama.cpp does not split a decode into smaller physical batches.
    params.n_ubatch = static_cast<std::uint32_t>(options_.batch_size);
    params.n_seq_max = static_cast<std::uint32_t>(options_.sequences);
    // One cache for all sequences: a single long conversation may still use
    // every position.
    params.kv_unified = true;
    params.n_threads = options_.threads;
    params.n_threads_batch = options_.threads;
    params.no_perf = true;
    context_.reset(llama_init_from_model(model_.get(), params));
    if (!context_) {
        // A failed creation also discards the parked copies, so every sequence starts empty.
        forget();
        return fail("failed to create llama.cpp context");
    }
    return {};
}

cv_common::Status CachedContext::warm_up()
{
    // With no context yet, grow(1) creates it at the first size, or the ceiling when that is
    // smaller.
    if (auto created = grow(1); !created) return created;
    const llama_vocab* vocab = llama_model_get_vocab(model_.get());
    // BOS, else EOS, else token 0; the token's logits are never read.
    llama_token token = llama_vocab_bos(vocab);
    if (token == LLAMA_TOKEN_NULL) token = llama_vocab_eos(vocab);
    if (token == LLAMA_TOKEN_NULL) token = 0;
    TokenBatch batch(1);
    batch.add(token, 0, 0, true);
    auto evaluated = decode(batch);
    // The cache is emptied whatever the decode returned, so the first request finds no held
    // tokens.
    forget();
    return evaluated;
}

SequenceState CachedContext::state(llama_seq_id sequence, bool free) const
{
    const Held& held = held_[sequence];
    return SequenceState{free, held.tokens, held.last_used, !held.parked.empty()};
}

std::int32_t CachedContext::reuse(llama_seq_id sequence, std::span<const llama_token> prompt)
{
    Held& held = held_[sequence];
    // uses_ only grows, so last_used orders sequences by their latest reuse.
    held.last_used = ++uses_;
    std::size_t kept = options_.reuse ? common_prefix_length(held.tokens, prompt) : 0;
    // Example: held [a, b, c] and prompt [a, b, c] share 3 tokens, but kept becomes 2, so c is
    // evaluated again for fresh logits; an empty prompt keeps nothing.
    kept = std::min(kept, prompt.empty() ? 0 : prompt.size() - 1);
    // A parked sequence that shares nothing is dropped without restoring its copy; one whose copy
    // cannot come back is dropped too, and both start from 0.
    if (parked(sequence) && (kept == 0 || !unpark(sequence))) {
        drop(sequence);
        return 0;
    }
    // Nothing to trim: every held token is part of the kept prefix.
    if (kept == held.tokens.size()) return static_cast<std::int32_t>(kept);
    // A model whose memory cannot drop a tail (a recurrent one) starts over.
    if (!context_ ||
        !llama_memory_seq_rm(llama_get_memory(context_.get()), sequence, static_cast<llama_pos>(kept), -1)) {
        drop(sequence);
        return 0;
    }
    // Only the trimmed tail leaves the count; e.g. 10 held and 6 kept frees 4 cells.
    held_cells_ -= static_cast<std::int32_t>(held.tokens.size() - kept);
    held.tokens.resize(kept);
    return static_cast<std::int32_t>(kept);
}

void CachedContext::park(llama_seq_id sequence)
{
    Held& held = held_[sequence];
    // Nothing to move when the sequence holds no tokens or its copy is already out.
    if (held.tokens.empty() || parked(sequence)) return;
    if (!options_.reuse) return drop(sequence);
    const auto cells = static_cast<std::int32_t>(held.tokens.size());
    // The copies together take no more memory than the cache itself, which
    // the ceiling fitted in half of the memory free at load; and one copy
    // takes at most half of what is free now.
    if (parked_cells_ + cells > size()) return;
    const std::size_t bytes = llama_state_seq_get_size_ext(context_.get(), sequence, LLAMA_STATE_SEQ_FLAGS_NONE);
    // When available_memory reports nothing, only the cache-size bound applies.
    if (const auto available = available_memory(); available && bytes > *available / 2) return;
    std::vector<std::uint8_t> copy(bytes);
    // A short or empty copy leaves the sequence in the cache untouched.
    if (copy.empty() || llama_state_seq_get_data_ext(context_.get(), copy.data(), copy.size(), sequence,
                                                     LLAMA_STATE_SEQ_FLAGS_NONE) != copy.size())
        return;
    // The cells leave the cache only once the full copy is in hand.
    llama_memory_seq_rm(llama_get_memory(context_.get()), sequence, -1, -1);
    held.parked = std::move(copy);
    held_cells_ -= cells;
    parked_cells_ += cells;
}

bool CachedContext::unpark(llama_seq_id sequence)
{
    Held& held = held_[sequence];
    const auto cells = static_cast<std::int32_t>(held.tokens.size());
    // The copy is taken out first, so the sequence no longer counts as parked whether or not the
    // restore works.
    const std::vector<std::uint8_t> copy = std::exchange(held.parked, {});
    parked_cells_ -= cells;
    // On failure llama.cpp leaves the sequence empty.
    if (cells > free_cells() || llama_state_seq_set_data_ext(context_.get(), copy.data(), copy.size(), sequence,
                                                             LLAMA_STATE_SEQ_FLAGS_NONE) == 0) {
        held.tokens.clear();
        return false;
    }
    // Restored cells count as held again, as many as the tokens they were parked with.
    held_cells_ += cells;
    return true;
}

void CachedContext::drop(llama_seq_id sequence)
{
    Held& held = held_[sequence];
    // A parked sequence holds no cache cells, so only its copy and the parked count go.
    if (parked(sequence)) {
        parked_cells_ -= static_cast<std::int32_t>(held.tokens.size());
        held.parked = {};
    } else {
        // Before creation there is no memory to clear, only the counts.
        if (context_) llama_memory_seq_rm(llama_get_memory(context_.get()), sequence, -1, -1);
        held_cells_ -= static_cast<std::int32_t>(held.tokens.size());
    }
    held.tokens.clear();
}

cv_common::Status CachedContext::decode(const TokenBatch& batch)
{
    if (const std::int32_t code = llama_decode(context_.get(), batch.get()); code != 0) {
        // What the failed batch left in the memory is unknown.
        forget();
        return fail("llama.cpp decode failed with code " + std::to_string(code));
    }
    // Tokens join their sequences in batch order, one held cell each.
    for (std::int32_t at = 0; at < batch.size(); ++at) held_[batch.sequence(at)].tokens.push_back(batch.token(at));
    held_cells_ += batch.size();
    return {};
}

void CachedContext::forget()
{
    // With false, llama.cpp clears the memory's metadata but not its data buffers.
    if (context_) llama_memory_clear(llama_get_memory(context_.get()), false);
    for (Held& held : held_) {
        held.tokens.clear();
        held.parked = {};
    }
    held_cells_ = 0;
    parked_cells_ = 0;
}

void CachedContext::release()
{
    // The context goes first, so forget finds no memory to clear and only empties the bookkeeping.
    context_.reset();
    forget();
}

void CachedContext::replace_model(std::shared_ptr<llama_model> model)
{
    // The context is released before the model it was created from is let go.
    release();
    model_ = std::move(model);
}

}  // namespace cv_llama::llama_cpp
