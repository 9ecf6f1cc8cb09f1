#pragma once

#include "cv_common/error.hpp"
#include "llama_handles.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cv_llama::llama_cpp {

// The runtime's one llama.cpp context, kept from one generation to the next,
// and the tokens whose keys and values it holds. A new prompt evaluates only
// what follows the longest prefix it shares with those tokens. The context is
// created on first use, recreated larger in steps when a request needs more
// positions, and freed by `release`.
//
// Only the thread that holds the generation lock may touch it (or the
// llama_context it hands out). Everything lives in sequence 0 for now;
// several conversations at once would each get a sequence id of their own.
class CachedContext {
public:
    struct Options {
        std::int32_t threads = 1;
        // Most positions a context may have.
        std::int32_t ceiling = 4096;
        // False: every prompt is evaluated from its first token.
        bool reuse = true;
        // Size of the first context; it doubles from there up to the ceiling.
        std::int32_t first_size = 4096;
        // Tokens per llama_decode call while evaluating a prompt.
        std::int32_t batch_size = 512;
    };

    CachedContext(std::shared_ptr<llama_model> model, Options options);

    llama_model& model() const { return *model_; }
    // False between `replace_model(nullptr)` and the next model.
    bool has_model() const { return model_ != nullptr; }
    // Frees the context, then lets go of the model and takes `model` (which
    // may be null) in its place.
    void replace_model(std::shared_ptr<llama_model> model);
    std::int32_t ceiling() const { return options_.ceiling; }

    // Creates the context and runs one token through the model, so that the
    // first request finds the weights paged in and the buffers allocated, as
    // a server that warms up at load does. The cache is left empty.
    cv_common::Status warm_up();
    // Makes room for `positions` (at most the ceiling) and evaluates `prompt`,
    // reusing what the cache holds of it; at least its last token is evaluated,
    // so that its logits are ready. Returns how many prompt tokens came from the
    // cache. A failure forgets the cache.
    cv_common::Result<std::int32_t> evaluate_prompt(std::span<const llama_token> prompt, std::int32_t positions);
    // Evaluates one drawn token after the prompt.
    cv_common::Status evaluate(llama_token token);

    // The context, once a prompt has been evaluated.
    llama_context* get() const { return context_.get(); }
    // The tokens whose keys and values the context holds, in order.
    std::span<const llama_token> tokens() const { return tokens_; }
    // Frees the context; the next prompt creates it again.
    void release();

private:
    cv_common::Status make_room(std::int32_t positions, std::int32_t prompt_size);
    // Evaluates `tokens` after those held, `batch_size` at a time.
    cv_common::Status decode(std::span<const llama_token> tokens);
    cv_common::Result<std::int32_t> evaluate_encoded(std::span<const llama_token> prompt);
    void forget();

    std::shared_ptr<llama_model> model_;
    Options options_;
    ContextPtr context_;
    std::vector<llama_token> tokens_;
};

}  // namespace cv_llama::llama_cpp
