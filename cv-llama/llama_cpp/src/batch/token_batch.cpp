/*
 * Owns one llama_batch of token ids, freed on destruction; `add` fills the next slot with a single
 * sequence id, and `clear` restarts filling from slot 0.
 */
#include "batch/token_batch.hpp"

namespace cv_llama::llama_cpp {

TokenBatch::TokenBatch(std::int32_t capacity) : capacity_(capacity), batch_(llama_batch_init(capacity, 0, 1)) {}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

std::int32_t TokenBatch::add(llama_token token, llama_pos position, llama_seq_id sequence, bool logits)
{
    const std::int32_t at = batch_.n_tokens++;
    batch_.token[at] = token;
    batch_.pos[at] = position;
    batch_.n_seq_id[at] = 1;
    batch_.seq_id[at][0] = sequence;
    batch_.logits[at] = logits ? 1 : 0;
    return at;
}

}  // namespace cv_llama::llama_cpp
