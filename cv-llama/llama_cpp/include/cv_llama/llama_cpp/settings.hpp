#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cv_llama::llama_cpp {

// A whole decimal 32-bit signed integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_int32(std::string_view text);

// Layers to offload, from the value of CV_LLAMA_GPU_LAYERS (nothing when
// unset). Anything but a whole 32-bit integer gives 99, that is all of them.
std::int32_t gpu_layers_setting(std::optional<std::string_view> value);

// Threads per generation, from the value of CV_LLAMA_THREADS (nothing when
// unset). Anything but a positive 32-bit integer gives `physical_cores`:
// llama.cpp's own default oversubscribes machines with fewer than 4 cores.
std::int32_t thread_count_setting(std::optional<std::string_view> value, std::int32_t physical_cores);

// Physical cores of this machine (hyper-threads not counted); at least 1.
std::int32_t physical_core_count();

// Positions a generation may use at most, from the value of CV_LLAMA_CONTEXT
// (nothing when unset): a positive 32-bit integer is taken as it is; anything
// else gives `trained`, the model's training context, cut to `fits_in_memory`
// (the positions whose KV cache fits in the memory budget, when known).
std::int32_t context_ceiling_setting(std::optional<std::string_view> value, std::int32_t trained,
                                     std::optional<std::int32_t> fits_in_memory);

// Seconds without a generation after which the context is freed, from the
// value of CV_LLAMA_IDLE_SECONDS: a non-negative 32-bit integer, else 300.
// 0 frees it after every generation.
std::int32_t idle_seconds_setting(std::optional<std::string_view> value);

// Whether a prompt may reuse what earlier generations evaluated, from the
// value of CV_LLAMA_PROMPT_CACHE: only "0" turns it off.
bool prompt_cache_setting(std::optional<std::string_view> value);

// The value of an environment variable, nothing when unset.
std::optional<std::string_view> environment_value(const char* name);

}  // namespace cv_llama::llama_cpp
