#pragma once

#include <gguf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Reading a GGUF file's metadata without loading its weights.
namespace cv_llama::llama_cpp {

struct GgufFree {
    void operator()(gguf_context* header) const { gguf_free(header); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// The file's metadata; null when it is no readable GGUF file.
GgufPtr open_gguf(const std::string& path);

// "general.architecture", or empty.
std::string architecture(const gguf_context& header);

// A whole-number value; for a per-layer array, its largest element.
std::optional<std::uint64_t> number(const gguf_context& header, const std::string& name);

// A string value; nothing when it is absent or of another type.
std::optional<std::string> text(const gguf_context& header, const std::string& name);

// The text of the vocabulary's token whose id the value `name` holds, such as
// "<s>" for "tokenizer.ggml.bos_token_id"; empty when there is none.
std::string token_text(const gguf_context& header, const std::string& name);

}  // namespace cv_llama::llama_cpp
