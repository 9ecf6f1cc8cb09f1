#pragma once

#include <llama.h>

#include <memory>

namespace cv_llama::llama_cpp {

// One deleter per llama.cpp handle.
struct ContextDeleter {
    void operator()(llama_context* context) const { llama_free(context); }
};

using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;

}  // namespace cv_llama::llama_cpp
