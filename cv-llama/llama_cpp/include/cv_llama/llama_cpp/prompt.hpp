#pragma once

#include "cv_llama/chat.hpp"

#include <string>
#include <vector>

namespace cv_llama::llama_cpp {

// The conversation in the fixed ChatML layout, ending with the cue for the
// assistant's turn; CV_LLAMA_CHAT_TEMPLATE decides which models get it.
// Messages that are blank after trimming leave no trace.
std::string render_chat_prompt(const std::vector<ChatMessage>& messages);

}  // namespace cv_llama::llama_cpp
