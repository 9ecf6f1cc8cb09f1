#pragma once

#include <llama.h>

#include <cstdint>

namespace cv_llama::llama_cpp {

// One llama_decode's input: tokens of several sequences, each at its
// position, with logits asked for where a sequence draws its next token.
class TokenBatch {
public:
    explicit TokenBatch(std::int32_t capacity);
    ~TokenBatch();
    TokenBatch(const TokenBatch&) = delete;
    TokenBatch& operator=(const TokenBatch&) = delete;

    // Appends `token` to `sequence` at `position`; returns its index, the one
    // its logits are read by.
    std::int32_t add(llama_token token, llama_pos position, llama_seq_id sequence, bool logits);
    void clear() { batch_.n_tokens = 0; }

    std::int32_t size() const { return batch_.n_tokens; }
    std::int32_t capacity() const { return capacity_; }
    llama_token token(std::int32_t at) const { return batch_.token[at]; }
    llama_seq_id sequence(std::int32_t at) const { return batch_.seq_id[at][0]; }
    const llama_batch& get() const { return batch_; }

private:
    std::int32_t capacity_;
    llama_batch batch_;
};

}  // namespace cv_llama::llama_cpp
