/*
 * Routes llama.cpp's log messages into the program's debug log and, while a LlamaErrors object
 * lives on the logging thread, collects the error-level ones so a failed call can say why. A
 * thread-local pointer links the callback to that collector: the constructor sets it and the
 * destructor clears it. Error text loses its trailing newlines and a leading function name, is
 * escaped to printable form, and continuation messages are appended to the error they follow.
 * explain then folds the gathered errors into one cause chain under a caller's message.
 */
#include "load/llama_log.hpp"

#include "cv_common/log.hpp"
#include "cv_common/text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

// Thread-local, so a callback fired on another thread never reaches this thread's collector.
thread_local LlamaErrors* gathering = nullptr;

std::string_view without_line_ends(std::string_view text)
{
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// llama.cpp starts its messages with the reporting function's name, which
// tells a user nothing.
std::string_view without_function_name(std::string_view text)
{
    const auto colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0) return text;
    // For "llama_model_load: error loading model" the prefix is an identifier, so "error loading
    // model" remains; a prefix with a space, as in "failed to open file: x", keeps the text whole.
    const bool identifier =
        text.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
        std::string_view::npos;
    return identifier ? text.substr(colon + 2) : text;
}

// Errors quote bytes of the file (its magic, its keys): control characters
// and broken UTF-8 are shown escaped so that they cannot reach a terminal.
std::string printable(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = cv_common::decode_utf8(text, at);
        // C0 controls (below 0x20), DEL and C1 controls (0x7f to 0x9f) are escaped, as is any byte
        // that does not decode.
        const bool control =
            decoded && (decoded->code_point < 0x20 || (decoded->code_point >= 0x7f && decoded->code_point < 0xa0));
        if (decoded && !control) {
            out.append(text.substr(at, decoded->length));
            at += decoded->length;
        } else {
            // Escapes a single byte and resumes decoding at the next one, so a lone 0xff shows as
            // \xff and the following characters still pass through.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
            ++at;
        }
    }
    return out;
}

}  // namespace

void log_llama_message(ggml_log_level level, const char* text, void*)
{
    const std::string_view message = without_line_ends(text);
    if (gathering != nullptr) gathering->add(level, message);
    // Empty messages still reach the collector, so a bare CONT line keeps an error open without
    // adding text.
    if (!message.empty()) cv_common::log::emit(cv_common::log::Level::debug, "llama_cpp", message);
}

LlamaErrors::LlamaErrors() { gathering = this; }

LlamaErrors::~LlamaErrors() { gathering = nullptr; }

void LlamaErrors::add(ggml_log_level level, std::string_view text)
{
    // A CONT message extends the last error only when the message before it was an error;
    // otherwise it falls through and, not being an error, ends any continuation.
    if (level == GGML_LOG_LEVEL_CONT && continues_error_ && !errors_.empty()) {
        errors_.back() += printable(text);
        return;
    }
    continues_error_ = level == GGML_LOG_LEVEL_ERROR;
    // Only the first line of an error loses its function name; continuation text is kept apart
    // from escaping.
    if (continues_error_ && !text.empty()) errors_.push_back(printable(without_function_name(text)));
}

cv_common::Error LlamaErrors::explain(std::string outer) const
{
    if (errors_.empty()) return cv_common::Error(std::move(outer));
    cv_common::Error cause(errors_.front());
    // Each later error wraps the earlier ones: errors A, B, C give outer caused by C, caused by B,
    // caused by A.
    for (std::size_t i = 1; i < errors_.size(); ++i) cause = cv_common::Error(errors_[i], std::move(cause));
    return cv_common::Error(std::move(outer), std::move(cause));
}

}  // namespace cv_llama::llama_cpp
