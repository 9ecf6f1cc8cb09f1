/*
 * Maps finish reasons and generation endings to their text, and tells whether an error means the
 * request itself was refused.
 */
#include "cv_llama/runtime.hpp"

namespace cv_llama {

std::string_view finish_reason_text(FinishReason reason)
{
    switch (reason) {
        case FinishReason::stop:
            return "stop";
        case FinishReason::length:
            return "length";
        case FinishReason::tool_calls:
            return "tool_calls";
    }
    // Reached only for a value outside the enumerators, which falls back to "stop".
    return "stop";
}

bool refuses_request(const cv_common::Error& error)
{
    const std::string& code = error.code();
    // Only these three codes count as refusals. Any other code gives false.
    return code == context_length_exceeded || code == invalid_request || code == template_budget_exceeded;
}

std::string_view end_text(GenerationReport::End end)
{
    switch (end) {
        case GenerationReport::End::stop:
            return "stop";
        case GenerationReport::End::length:
            return "length";
        case GenerationReport::End::cancelled:
            return "cancelled";
        case GenerationReport::End::failed:
            // A failed generation is spelled "error", not "failed".
            return "error";
    }
    return "error";
}

}  // namespace cv_llama
