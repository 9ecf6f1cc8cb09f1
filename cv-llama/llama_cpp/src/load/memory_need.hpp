#pragma once

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace cv_llama::llama_cpp {

// What a model takes in memory once loaded: its file, and its KV cache at the
// context ceiling it would get now.
struct MemoryNeed {
    std::uint64_t file_bytes = 0;
    std::uint64_t kv_cache_bytes = 0;

    std::uint64_t total() const { return file_bytes + kv_cache_bytes; }
};

// Reads only the file's size and, through ggml, its GGUF header (no weights);
// not even that when the file alone exceeds the memory available (KV cache 0).
// Fails with "failed to load GGUF model: {path}" and the cause.
cv_common::Result<MemoryNeed> memory_need(const std::string& model_path, const cv_config::LlamaSettings& settings);

// Nothing when `need` fits in what the system can hand out now (or when that is
// unknown); else the refusal, naming both sizes.
std::optional<cv_common::Error> memory_refusal(std::string_view model_id, const MemoryNeed& need);

// "18.7 MiB", "4.1 GiB".
std::string size_text(std::uint64_t bytes);

}  // namespace cv_llama::llama_cpp
