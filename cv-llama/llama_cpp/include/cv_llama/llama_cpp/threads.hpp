#pragma once

#include "cv_config/settings.hpp"

#include <cstdint>

namespace cv_llama::llama_cpp {

// CV_LLAMA_THREADS, else physical_core_count(): llama.cpp's own default
// oversubscribes machines with fewer than 4 cores.
std::int32_t generation_threads(const cv_config::LlamaSettings& settings);

// The cores that compute at full speed, at least 1: on Linux the physical
// cores (hyper-threads not counted); on Apple silicon the performance cores
// alone, since a compute team waits for its slowest thread at every step and
// an efficiency core would hold the rest back.
std::int32_t physical_core_count();

}  // namespace cv_llama::llama_cpp
