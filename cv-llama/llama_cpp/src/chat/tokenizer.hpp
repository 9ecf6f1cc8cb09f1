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

// The prompt's tokens, with the vocabulary's start and end tokens added as it
// asks. Special-token text is recognised in the special pieces only; the text
// between two special tokens is tokenized as one, across pieces, so that a
// prompt without special-token text in its other pieces gets the tokens that
// llama.cpp gives its whole text with special-token parsing.
cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, const Prompt& prompt);

// A token's bytes with special tokens rendered; a character may be split
// between tokens.
cv_common::Result<std::string> token_bytes(const llama_vocab& vocab, llama_token token);

}  // namespace cv_llama::llama_cpp
