#pragma once

#include <llama.h>

#include <cstdint>
#include <optional>

namespace cv_llama::llama_cpp {

// Bytes the KV cache of `model` takes per position: keys and values of every
// layer in F16, llama.cpp's default cache type. 0 for a model without one.
std::uint64_t kv_bytes_per_position(const llama_model& model);

// Memory the system can hand out now without swapping (MemAvailable on
// Linux; free, inactive and purgeable pages on macOS); nothing when unknown.
std::optional<std::uint64_t> available_memory();

// The most positions whose KV cache, at `per_position` bytes each, fits in
// `budget` bytes, in whole steps of 256; never below 512, so that a model
// that barely fits still answers short requests. Unbounded (the largest
// 32-bit count) when a position costs nothing.
std::int32_t positions_within(std::int64_t budget, std::uint64_t per_position);

// The most positions a generation may use: `configured` (CV_LLAMA_CONTEXT)
// when set, else `trained`, the training context, cut to `fits_in_memory`
// when that is known and smaller.
std::int32_t context_ceiling(std::optional<std::int32_t> configured, std::int32_t trained,
                             std::optional<std::int32_t> fits_in_memory);

}  // namespace cv_llama::llama_cpp
