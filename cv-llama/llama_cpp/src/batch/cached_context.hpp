#pragma once

#include "batch/sequence_choice.hpp"
#include "batch/token_batch.hpp"
#include "cv_common/error.hpp"
#include "load/llama_handles.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cv_llama::llama_cpp {

// The runtime's one llama.cpp context, kept from one generation to the next,
// with several sequences in one unified KV cache, and the tokens whose keys
// and values each sequence holds. A sequence keeps its tokens after its
// generation, so the next prompt that starts the same way evaluates only
// what follows. An idle sequence may be parked: its cells are copied to host
// memory and leave the cache (every batch attends over every cell up to the
// highest one in use), and they come back with its next prompt. The context
// is created on first use with a few positions and recreated larger in steps
// up to the ceiling when the sequences need more, which parked copies
// outlive; `release` frees it and them.
//
// Only the generation thread touches it (or the llama_context it hands out).
class CachedContext {
public:
    struct Options {
        std::int32_t threads = 1;
        // Most positions the context may have, all sequences together.
        std::int32_t ceiling = 4096;
        // False: every prompt is evaluated from its first token.
        bool reuse = true;
        // Size of the first context; it doubles from there up to the ceiling.
        std::int32_t first_size = 4096;
        // Most tokens per llama_decode call.
        std::int32_t batch_size = 512;
        std::int32_t sequences = 1;
    };

    CachedContext(std::shared_ptr<llama_model> model, Options options);

    llama_model& model() const { return *model_; }
    // False between `replace_model(nullptr)` and the next model.
    bool has_model() const { return model_ != nullptr; }
    // Frees the context, then lets go of the model and takes `model` (which
    // may be null) in its place.
    void replace_model(std::shared_ptr<llama_model> model);
    std::int32_t ceiling() const { return options_.ceiling; }
    std::int32_t batch_size() const { return options_.batch_size; }
    std::int32_t sequences() const { return options_.sequences; }

    // Creates the context and runs one token through the model, so that the
    // first request finds the weights paged in and the buffers allocated, as
    // a server that warms up at load does. The cache is left empty.
    cv_common::Status warm_up();

    // Positions of the context now; 0 before it is created.
    std::int32_t size() const;
    // Positions no sequence holds in the cache.
    std::int32_t free_cells() const;
    // Whether the context may still grow.
    bool can_grow() const { return size() < options_.ceiling; }
    // Creates the context anew with at least `cells` positions, doubling from
    // the current (or first) size, at most the ceiling. The tokens of every
    // sequence in the cache are lost; parked ones stay.
    cv_common::Status grow(std::int32_t cells);

    // The tokens `sequence` holds, in order.
    std::span<const llama_token> tokens(llama_seq_id sequence) const { return held_[sequence].tokens; }
    // What choosing a sequence needs to know of `sequence`.
    SequenceState state(llama_seq_id sequence, bool free) const;
    // Keeps the prefix that `sequence` shares with `prompt`, short of the
    // prompt's last token, whose logits must be fresh, and drops the rest;
    // a parked sequence first comes back into the cache, or starts over when
    // there is no room for it. Marks the sequence used. Returns how many
    // tokens it kept.
    std::int32_t reuse(llama_seq_id sequence, std::span<const llama_token> prompt);
    // Moves the cells of `sequence` out of the cache into host memory; it
    // keeps its tokens. Stays as it is when the copies would take more memory
    // than the cache itself, or the copy more than half of the memory free
    // now. Without reuse, drops the tokens instead.
    void park(llama_seq_id sequence);
    bool parked(llama_seq_id sequence) const { return !held_[sequence].parked.empty(); }
    // Drops every token of `sequence`.
    void drop(llama_seq_id sequence);

    // Evaluates the batch; on success its tokens join their sequences. A
    // failure forgets every sequence, since what the batch left is unknown.
    cv_common::Status decode(const TokenBatch& batch);

    // The context, once created.
    llama_context* get() const { return context_.get(); }
    // Frees the context; the next prompt creates it again.
    void release();

private:
    struct Held {
        std::vector<llama_token> tokens;
        std::uint64_t last_used = 0;
        // The sequence's cells while parked; empty while they are in the cache.
        std::vector<std::uint8_t> parked;
    };

    cv_common::Status create(std::int32_t size);
    // Brings a parked sequence's cells back; false (and the tokens dropped)
    // when the cache has no room for them.
    bool unpark(llama_seq_id sequence);
    void forget();

    std::shared_ptr<llama_model> model_;
    Options options_;
    ContextPtr context_;
    std::vector<Held> held_;
    std::int32_t held_cells_ = 0;  // in the cache
    std::int32_t parked_cells_ = 0;
    std::uint64_t uses_ = 0;
};

}  // namespace cv_llama::llama_cpp
