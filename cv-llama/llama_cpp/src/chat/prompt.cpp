#include "cv_llama/llama_cpp/prompt.hpp"

#include "cv_common/text.hpp"

#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

std::string_view role_tag(std::string_view role)
{
    std::string key(cv_common::trim_unicode_whitespace(role));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (key == "assistant") return "assistant";
    if (key == "system") return "system";
    return "user";
}

}  // namespace

std::string render_chat_prompt(const std::vector<ChatMessage>& messages)
{
    std::string prompt;
    for (const ChatMessage& message : messages) {
        const std::string_view body = cv_common::trim_unicode_whitespace(message.content);
        if (body.empty()) continue;
        prompt.append("<|im_start|>").append(role_tag(message.role)).append("\n");
        prompt.append(body).append("<|im_end|>\n");
    }
    prompt.append("<|im_start|>assistant\n");
    return prompt;
}

}  // namespace cv_llama::llama_cpp
