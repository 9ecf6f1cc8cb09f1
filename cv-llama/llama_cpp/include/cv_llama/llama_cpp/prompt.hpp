#pragma once

#include "cv_llama/chat.hpp"

#include <string>
#include <vector>

namespace cv_llama::llama_cpp {

// A piece of a prompt. In a `special` piece the vocabulary's special-token
// text becomes those tokens (the layout's own markers, or the whole output of
// a model's template); in any other it is only text, so that a message
// cannot close its turn by writing the marker that does.
struct PromptPiece {
    std::string text;
    bool special = false;
    bool operator==(const PromptPiece&) const = default;
};

struct Prompt {
    std::vector<PromptPiece> pieces;

    // The pieces joined, as the model reads them.
    std::string text() const;
};

// The conversation in the fixed ChatML layout, ending with the cue for the
// assistant's turn; CV_LLAMA_CHAT_TEMPLATE decides which models get it.
// Messages that are blank after trimming leave no trace. Only the markers
// `<|im_start|>` and `<|im_end|>` are special pieces.
Prompt render_chat_prompt(const std::vector<ChatMessage>& messages);

}  // namespace cv_llama::llama_cpp
