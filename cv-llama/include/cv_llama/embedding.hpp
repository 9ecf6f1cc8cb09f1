#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cv_llama {

// One input to embed: a text, or token ids of the model's vocabulary.
using EmbeddingInput = std::variant<std::string, std::vector<std::int32_t>>;

// One unit-length vector per input, in the inputs' order, and the tokens read.
struct Embeddings {
    std::vector<std::vector<float>> vectors;
    std::uint32_t prompt_tokens = 0;
};

}  // namespace cv_llama
