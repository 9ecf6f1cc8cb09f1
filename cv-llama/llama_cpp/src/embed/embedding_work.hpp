#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/embedding.hpp"

#include <llama.h>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

namespace cv_llama::llama_cpp {

// One request's inputs on their way through the embeddings context, a batch
// at a time: the input read next, how far, and the vectors so far.
struct EmbeddingWork {
    using Done = std::move_only_function<void(cv_common::Result<Embeddings>)>;

    std::vector<EmbeddingInput> inputs;
    std::stop_token stop;
    Done done;

    std::size_t next = 0;             // the first input not read to its end
    std::vector<llama_token> tokens;  // input `next`'s tokens, once it has been started
    std::size_t read = 0;             // how many of them the context has evaluated
    std::vector<double> sum;          // their embeddings summed, when the mean is ours to take
    Embeddings out;

    bool finished() const { return next == inputs.size(); }
    // Input `next`'s tokens are read and the next input is due.
    void advance()
    {
        ++next;
        tokens.clear();
        read = 0;
        sum.clear();
    }
};

}  // namespace cv_llama::llama_cpp
