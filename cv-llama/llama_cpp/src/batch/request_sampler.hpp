#pragma once

#include "chat/chat_format.hpp"
#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"

#include <llama.h>
#include <sampling.h>

namespace cv_llama::llama_cpp {

// Draws the tokens of one answer under the request's sampling controls and
// the prepared grammar. Used on the generation thread only.
class RequestSampler {
public:
    // Greedy at temperature 0, else top-k (40 unless asked), top-p (0.95
    // unless asked), min-p, the penalties, the temperature and a draw seeded
    // from `seed` (fresh when absent). A logit bias for a token beyond the
    // vocabulary fails with the code `invalid_request`.
    static cv_common::Result<RequestSampler> create(const llama_model& model, const ChatCompletionRequest& request,
                                                    const PreparedChat& chat);

    // The next token from the logits of batch position `index`.
    llama_token sample(llama_context& context, int index = -1);
    // Tells the penalties and the grammar that `token` was drawn; fails when
    // the grammar cannot take it.
    cv_common::Status accept(llama_token token);

private:
    explicit RequestSampler(common_sampler_ptr sampler) : sampler_(std::move(sampler)) {}

    common_sampler_ptr sampler_;
};

}  // namespace cv_llama::llama_cpp
