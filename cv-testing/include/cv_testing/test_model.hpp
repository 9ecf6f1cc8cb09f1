#pragma once

#include "cv_common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv_testing {

// Shapes of generated qwen2 models: `tiny` for tests (64-wide, 2 layers,
// about 20 MB), `bench` the shape of Qwen2.5-0.5B (always Q8_0).
enum class TestModelPreset { tiny, bench };
enum class TestModelType { f16, q8_0 };

// The chat template written into the model, with its family's vocabulary:
// none (the Qwen2 vocabulary, no template at all), Llama 3.1 (the llama-bpe
// vocabulary), Qwen2.5 (the Qwen2 vocabulary, its tool-calling template) or
// Qwen3 (the Qwen2 vocabulary, its template with <think> blocks).
enum class TestModelChat { none, llama31, qwen25, qwen3 };

std::optional<TestModelPreset> parse_preset(std::string_view name);
std::optional<TestModelType> parse_type(std::string_view name);
std::optional<TestModelChat> parse_chat(std::string_view name);

// The Qwen2 vocabulary that ships with the llama.cpp build we link.
std::filesystem::path default_vocab_path();

// The vocabulary of a chat family, from the llama.cpp source we build.
std::filesystem::path vocab_path(TestModelChat chat);

// The chat template of a chat family, from the same source; empty for `none`.
cv_common::Result<std::string> chat_template_of(TestModelChat chat);

struct TestModelOptions {
    TestModelPreset preset = TestModelPreset::tiny;
    TestModelType type = TestModelType::f16;
    TestModelChat chat = TestModelChat::none;
    // A chat template written instead of the family's, which still gives the
    // vocabulary; empty: the family's.
    std::string chat_template = {};
    std::filesystem::path output;
    // Empty: the chat family's.
    std::filesystem::path vocab = {};
    std::uint64_t seed = 1;
    // An output projection of its own instead of the tied embeddings, whose
    // greedy answers echo the prompt's last token whatever the seed; with it,
    // models of different seeds answer differently.
    bool own_output = false;
};

// Writes a qwen2 GGUF with seeded random weights, the real vocabulary and the
// chosen chat template.
// End-of-generation and other control tokens get zero weights, so greedy
// decoding never ends an answer before its budget. The same options give
// the same file.
cv_common::Status write_test_model(const TestModelOptions& options);

}  // namespace cv_testing
