/*
 * Gives llama.cpp contexts and samplers unique_ptr owners that free them with llama_free and
 * llama_sampler_free.
 */
#pragma once

#include <llama.h>

#include <memory>

namespace cv_llama::llama_cpp {

// One deleter per llama.cpp handle.
struct ContextDeleter {
    void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

}  // namespace cv_llama::llama_cpp
