#pragma once

#include "cv_common/error.hpp"

#include <ggml.h>

#include <optional>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {

// llama.cpp's log callback: every message goes to our log as debugging
// detail, and errors also to the LlamaErrors of the thread that logs them.
void log_llama_message(ggml_log_level level, const char* text, void* user_data);

// Gathers the errors llama.cpp logs on this thread while it lives: a failed
// call returns only a null pointer, and the log is where it says why. One per
// thread at a time.
class LlamaErrors {
public:
    LlamaErrors();
    ~LlamaErrors();
    LlamaErrors(const LlamaErrors&) = delete;
    LlamaErrors& operator=(const LlamaErrors&) = delete;

    // What was gathered, as `outer` caused by the last error, caused in turn by
    // the ones before it; `outer` alone when llama.cpp logged no error.
    cv_common::Error explain(std::string outer) const;

    // For the log callback.
    void add(ggml_log_level level, std::string_view text);

private:
    std::vector<std::string> errors_;
    bool continues_error_ = false;
};

}  // namespace cv_llama::llama_cpp
