#pragma once

#include "cv_common/error.hpp"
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

// The prompt's tokens, with the vocabulary's special tokens added and
// special-token text recognised.
cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, std::string_view text);

// A token's bytes with special tokens rendered; a character may be split
// between tokens.
cv_common::Result<std::string> token_bytes(const llama_vocab& vocab, llama_token token);

}  // namespace cv_llama::llama_cpp
