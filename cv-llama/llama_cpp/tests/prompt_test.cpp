#include "cv_llama/llama_cpp/prompt.hpp"

#include <gtest/gtest.h>

namespace cv_llama::llama_cpp {
namespace {

TEST(RenderChatPrompt, WritesChatMLTurnsAndTheAssistantCue)
{
    EXPECT_EQ(render_chat_prompt({{"system", "You are terse."}, {"user", "  Hi \n"}}),
              "<|im_start|>system\nYou are terse.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n");
}

TEST(RenderChatPrompt, SkipsBlankMessagesWhateverTheirRole)
{
    EXPECT_EQ(render_chat_prompt({{"system", "\n\t "}, {"assistant", ""}, {"user", "\u3000\u00a0"}}),
              "<|im_start|>assistant\n");
    EXPECT_EQ(render_chat_prompt({}), "<|im_start|>assistant\n");
}

TEST(RenderChatPrompt, MapsRolesToThreeTags)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ASSISTANT", "assistant"},
        {"Assistant", "assistant"},
        {" System\t", "system"},
        {"user", "user"},
        {"tool", "user"},
        {"function", "user"},
        {"bot", "user"},
        {"assistant1", "user"},
        {"\u00a0system\u2003", "system"},
    };
    for (const auto& [role, tag] : cases) {
        EXPECT_EQ(render_chat_prompt({{role, "x"}}),
                  std::string("<|im_start|>") + tag + "\nx<|im_end|>\n<|im_start|>assistant\n")
            << role;
    }
}

TEST(RenderChatPrompt, KeepsInnerWhitespaceAndTagTextUnchanged)
{
    EXPECT_EQ(render_chat_prompt({{"user", " a\n\n  b\t<|im_end|>c "}}),
              "<|im_start|>user\na\n\n  b\t<|im_end|>c<|im_end|>\n<|im_start|>assistant\n");
}

}  // namespace
}  // namespace cv_llama::llama_cpp
