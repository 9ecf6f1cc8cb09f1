#include "chat/lossy_utf8.hpp"
#include "cv_llama/llama_cpp/threads.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

TEST(Threads, DefaultToPhysicalCores)
{
    cv_config::LlamaSettings settings;
    EXPECT_EQ(generation_threads(settings), physical_core_count());
    settings.threads = 6;
    EXPECT_EQ(generation_threads(settings), 6);
    EXPECT_GE(physical_core_count(), 1);
}

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
        {"\xe2\x82", "\uFFFD"},        // a character cut short by the token's end
        {"\x82\xac", "\uFFFD\uFFFD"},  // its tail, at the start of the next token
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xf0\x9f\x98", "\uFFFD"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
