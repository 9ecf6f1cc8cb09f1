#pragma once

#include "cv_config/settings.hpp"

#include <cstdint>

namespace cv_llama::llama_cpp {

// CV_LLAMA_THREADS, else the physical cores: llama.cpp's own default
// oversubscribes machines with fewer than 4 cores.
std::int32_t generation_threads(const cv_config::LlamaSettings& settings);

// Physical cores of this machine (hyper-threads not counted); at least 1.
std::int32_t physical_core_count();

}  // namespace cv_llama::llama_cpp
