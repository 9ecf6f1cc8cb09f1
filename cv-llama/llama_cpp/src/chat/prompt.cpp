/*
 * Renders chat messages in the ChatML layout as a Prompt whose turn markers are special pieces and
 * whose roles and bodies are plain text. The tokenizer can then turn the markers into control
 * tokens while message text stays text.
 */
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
    // Any other role, such as "tool" or an empty one, becomes user; " System " maps to system.
    if (key == "assistant") return "assistant";
    if (key == "system") return "system";
    return "user";
}

// Appends text to the last piece when it is text too.
void append_text(Prompt& prompt, std::string_view text)
{
    // Consecutive text merges into one piece; text after a marker starts a new one.
    if (prompt.pieces.empty() || prompt.pieces.back().special) prompt.pieces.push_back({});
    prompt.pieces.back().text.append(text);
}

void append_marker(Prompt& prompt, std::string_view marker) { prompt.pieces.push_back({std::string(marker), true}); }

}  // namespace

std::string Prompt::text() const
{
    std::string joined;
    for (const PromptPiece& piece : pieces) joined += piece.text;
    return joined;
}

Prompt render_chat_prompt(const std::vector<ChatMessage>& messages)
{
    Prompt prompt;
    for (const ChatMessage& message : messages) {
        const std::string_view body = cv_common::trim_unicode_whitespace(message.content);
        // A message whose body trims to nothing gives no turn at all.
        if (body.empty()) continue;
        append_marker(prompt, "<|im_start|>");
        append_text(prompt, role_tag(message.role));
        append_text(prompt, "\n");
        append_text(prompt, body);
        append_marker(prompt, "<|im_end|>");
        append_text(prompt, "\n");
    }
    append_marker(prompt, "<|im_start|>");
    append_text(prompt, "assistant\n");
    return prompt;
}

}  // namespace cv_llama::llama_cpp
