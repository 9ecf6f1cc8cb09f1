#pragma once

#include "chat/chat_format.hpp"
#include "chat/output_filter.hpp"

#include <chat.h>

#include <set>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {

// The filter of a prompt the model's own template wrote: the generated text
// is split by llama.cpp's chat parser into content, reasoning and tool calls
// as it grows, and each release carries what was added since the last. The
// request's and the template's stop strings end the answer; a possible start
// of one is held back, and so does the start of a second call when the
// request wants one. Reasoning is released only when `keep_reasoning`.
class TemplateFilter final : public AnswerFilter {
public:
    TemplateFilter(Emitter emit, const PreparedChat& chat, bool keep_reasoning);

    cv_common::Result<bool> push(std::string_view token_text) override;
    cv_common::Result<FilteredAnswer> finish() override;

private:
    cv_common::Status update(std::string_view text, bool is_partial);
    // The answer when the whole text does not parse.
    common_chat_msg unparsed_answer(std::string_view text) const;
    cv_common::Status release(const common_chat_msg& next, bool is_partial);

    Emitter emit_;
    std::vector<std::string> stops_;
    common_chat_parser_params parser_;
    bool keep_reasoning_;
    bool single_call_;
    // A second call began where only one is wanted.
    bool second_call_ = false;
    std::string generated_;
    common_chat_msg message_;
    std::vector<std::string> call_ids_;
    // Calls whose id and name have gone out.
    std::set<std::size_t> announced_;
};

}  // namespace cv_llama::llama_cpp
