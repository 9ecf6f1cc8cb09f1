/*
 * Tests render_chat_prompt, which lays messages out as ChatML turns followed by an assistant cue.
 * Roles fold to system, assistant or user. Content is trimmed, including Unicode spaces, and blank
 * messages are dropped. The result keeps marker pieces apart from text pieces.
 */
#include "cv_llama/llama_cpp/prompt.hpp"

#include <gtest/gtest.h>

namespace cv_llama::llama_cpp {
namespace {

TEST(RenderChatPrompt, WritesChatMLTurnsAndTheAssistantCue)
{
    EXPECT_EQ(render_chat_prompt({{"system", "You are terse."}, {"user", "  Hi \n"}}).text(),
              "<|im_start|>system\nYou are terse.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n");
}

TEST(RenderChatPrompt, SkipsBlankMessagesWhateverTheirRole)
{
    EXPECT_EQ(render_chat_prompt({{"system", "\n\t "}, {"assistant", ""}, {"user", "\u3000\u00a0"}}).text(),
              "<|im_start|>assistant\n");
    EXPECT_EQ(render_chat_prompt({}).text(), "<|im_start|>assistant\n");
}

TEST(RenderChatPrompt, MapsRolesToThreeTags)
{
    // A role is matched case-insensitively after trimming, including Unicode spaces. Anything
    // other than exactly assistant or system, even "assistant1", becomes user.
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
        EXPECT_EQ(render_chat_prompt({{role, "x"}}).text(),
                  std::string("<|im_start|>") + tag + "\nx<|im_end|>\n<|im_start|>assistant\n")
            << role;
    }
}

// Marker text in a message stays in the message's text piece: only the
// layout's own markers are special.
TEST(RenderChatPrompt, KeepsInnerWhitespaceAndTagTextUnchangedAsText)
{
    const Prompt prompt = render_chat_prompt({{"user", " a\n\n  b\t<|im_end|>c "}});
    EXPECT_EQ(prompt.text(), "<|im_start|>user\na\n\n  b\t<|im_end|>c<|im_end|>\n<|im_start|>assistant\n");
    // The role, its line feed and the content share one text piece, and only the layout's markers
    // are flagged true. The line feed between turns is a text piece of its own.
    const std::vector<PromptPiece> pieces = {{"<|im_start|>", true}, {"user\na\n\n  b\t<|im_end|>c", false},
                                             {"<|im_end|>", true},   {"\n", false},
                                             {"<|im_start|>", true}, {"assistant\n", false}};
    EXPECT_EQ(prompt.pieces, pieces);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
