#pragma once

#include "cv_common/error.hpp"
#include "cv_llama/llama_cpp/prompt.hpp"
#include "cv_llama/runtime.hpp"

#include <llama.h>

#include <string>
#include <string_view>
#include <vector>

// Text to tokens and back, with the vocabulary's special tokens.
namespace cv_llama::llama_cpp {

// Fails with "nul byte found in provided data at position: N" when `text`
// cannot pass as a C string.
cv_common::Status check_no_nul(std::string_view text);

// The vocabulary's special tokens (control, user-defined and unknown), found
// in text as llama.cpp finds them when it parses special tokens: each in
// turn, longest first, in the text that earlier ones left; whitespace beside
// one that strips it is dropped. A scan of the whole vocabulary: built once
// for a model, it holds copies and outlives nothing.
class SpecialTokens {
public:
    // Text, or a special token found in it.
    struct Fragment {
        std::string text;
        llama_token token = LLAMA_TOKEN_NULL;
    };

    explicit SpecialTokens(const llama_vocab& vocab);
    std::vector<Fragment> split(std::string_view text) const;

private:
    struct Special {
        llama_token token;
        std::string text;
        llama_token_attr attributes;
    };
    std::vector<Special> specials_;  // longest text first
};

// The prompt's tokens, with the vocabulary's start and end tokens added as it
// asks. Special-token text is recognised in the special pieces only; the text
// between two special tokens is tokenized as one, across pieces, so that a
// prompt without special-token text in its other pieces gets the tokens that
// llama.cpp gives its whole text with special-token parsing.
cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, const SpecialTokens& specials,
                                                     const Prompt& prompt);

// A token's bytes with special tokens rendered; a character may be split
// between tokens.
cv_common::Result<std::string> token_bytes(const llama_vocab& vocab, llama_token token);

}  // namespace cv_llama::llama_cpp
