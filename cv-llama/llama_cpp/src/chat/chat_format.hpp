#pragma once

#include "chat/tokenizer.hpp"
#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/llama_cpp/prompt.hpp"
#include "cv_llama/runtime.hpp"

#include <chat.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

struct llama_model;

namespace cv_llama::llama_cpp {

// A request turned into what the generation needs: the prompt and what
// constrains and ends the answer.
struct PreparedChat {
    Prompt prompt;
    // False when the fixed ChatML layout rendered the prompt: its stop markers
    // and reasoning filter then apply.
    bool own_template = false;
    // The grammar (a JSON schema's, or the tool calls'), its lazy triggers and
    // the text the template put before the answer.
    common_grammar grammar;
    bool grammar_lazy = false;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::vector<std::string> preserved_tokens;
    std::string generation_prompt;
    // The request's stop strings and the template's own.
    std::vector<std::string> stops;
    // How the generated text splits into content, reasoning and tool calls.
    common_chat_parser_params parser;
    // At most one call: the answer ends where a second would begin.
    bool single_call = false;
    // The longest one token's draw may take under the grammar: the
    // runtime's CV_LLAMA_GRAMMAR_TOKEN_MS.
    std::chrono::milliseconds grammar_token_limit = std::chrono::milliseconds::max();
};

// The model's chat template and the choice of when it is used.
class ChatFormat {
public:
    // Reads the template `choice` names (the model's own, or ChatML's) and
    // renders a small conversation with it, within the template budget. Fails
    // when `choice` is `model` and the model carries no template, and with
    // "the model's chat template failed: ..." when the template does not
    // parse or that render fails.
    static cv_common::Result<std::shared_ptr<const ChatFormat>> create(const llama_model& model,
                                                                       cv_config::ChatTemplateChoice choice,
                                                                       cv_config::ReasoningChoice reasoning);
    // The same reading and render for a template `source` from a file that
    // is not loaded, with the file's begin and end tokens.
    static cv_common::Status check(const std::string& source, const std::string& bos, const std::string& eos);

    // Renders within the template budget, ending early once `stop` asks. A
    // template that fails to render fails with its own message, one that
    // goes beyond a bound with the code `template_budget_exceeded`; a schema
    // that has no grammar fails with the code `invalid_request`.
    cv_common::Result<PreparedChat> prepare(const ChatCompletionRequest& request, std::stop_token stop = {}) const;

    cv_config::ReasoningChoice reasoning() const { return reasoning_; }
    // The model's special tokens, for tokenizing what prepare() renders.
    const SpecialTokens& special_tokens() const { return special_tokens_; }

private:
    ChatFormat(common_chat_templates_ptr templates, bool fixed_layout_by_default, bool supports_tools,
               cv_config::ReasoningChoice reasoning, SpecialTokens special_tokens)
        : templates_(std::move(templates)),
          fixed_layout_by_default_(fixed_layout_by_default),
          supports_tools_(supports_tools),
          reasoning_(reasoning),
          special_tokens_(std::move(special_tokens))
    {
    }

    common_chat_templates_ptr templates_;
    // Plain conversations get the fixed ChatML layout.
    bool fixed_layout_by_default_;
    // The template writes tool declarations.
    bool supports_tools_;
    cv_config::ReasoningChoice reasoning_;
    SpecialTokens special_tokens_;
};

}  // namespace cv_llama::llama_cpp
