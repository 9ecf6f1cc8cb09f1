#pragma once

#include "cached_context.hpp"
#include "chat_format.hpp"
#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/llama_cpp/output_filter.hpp"
#include "cv_llama/runtime.hpp"
#include "llama_handles.hpp"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// One whole generation on the calling thread: the request rendered as
// `format` says, its answer released through `emit`. Runs under the generation lock, so it alone touches `context`. A
// budget beyond the context's ceiling is cut to what fits, and an answer that
// fills it ends with "length"; a prompt that leaves no room for one token
// fails with the code "context_length_exceeded" before the context is
// touched. A stop request ends it before its next token with "generation
// cancelled". `report` gets the counts and times as they come, so it holds
// what was done also when the generation fails; its `end` is left alone.
cv_common::Result<Answer> generate(CachedContext& context, const ChatFormat& format,
                                   const ChatCompletionRequest& request, const Emitter& emit, std::stop_token stop,
                                   GenerationReport& report);

// How a generation that returned `answer` ended: cancelled when its failure
// came after a stop request (a reader that left asks for one too).
GenerationReport::End end_of(const cv_common::Result<Answer>& answer, const std::stop_token& stop);

}  // namespace cv_llama::llama_cpp
