/*
 * Tests how each setting's text is parsed, falling back to a default when the value is unset or
 * unusable, and how raw bytes decode to UTF-8 with replacement characters.
 */
#include "cv_llama/llama_cpp/lossy_utf8.hpp"
#include "cv_llama/llama_cpp/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace cv_llama::llama_cpp {
namespace {

TEST(Settings, GpuLayersTakeOnlyAWholeInt32)
{
    // Only a whole, optionally signed int32 with no spaces counts. Anything else gives 99,
    // including the overflowing "2147483648", a lone sign, a trailing space and a non-UTF-8 byte.
    const std::pair<std::optional<std::string_view>, std::int32_t> cases[] = {
        {std::nullopt, 99}, {"0", 0},        {"-1", -1},      {"+12", 12},         {"2147483647", 2147483647},
        {"-2147483648", -2147483648}, {" 1", 99}, {"12a", 99}, {"", 99}, {"2147483648", 99},
        {"+-1", 99}, {"+", 99}, {"1 ", 99}, {"\xff", 99},
    };
    for (const auto& [value, layers] : cases) EXPECT_EQ(gpu_layers_setting(value), layers) << value.value_or("(unset)");
}

TEST(Settings, ThreadsDefaultToPhysicalCores)
{
    // A count that is zero, negative or not a number falls back to the physical core count passed
    // in.
    EXPECT_EQ(thread_count_setting(std::nullopt, 2), 2);
    EXPECT_EQ(thread_count_setting("6", 2), 6);
    EXPECT_EQ(thread_count_setting("0", 2), 2);
    EXPECT_EQ(thread_count_setting("-3", 2), 2);
    EXPECT_EQ(thread_count_setting("four", 2), 2);
    EXPECT_GE(physical_core_count(), 1);
}

TEST(Settings, ContextIdleAndCacheSettingsFallBackOnUnusableValues)
{
    // Without a setting, the ceiling is the smaller of the training length and the memory budget,
    // or the training length when there is no budget. A positive setting wins over both, and "0"
    // counts as unset.
    EXPECT_EQ(context_ceiling_setting(std::nullopt, 32768, std::nullopt), 32768);
    EXPECT_EQ(context_ceiling_setting(std::nullopt, 131072, 20480), 20480);  // memory is shorter than training
    EXPECT_EQ(context_ceiling_setting(std::nullopt, 4096, 20480), 4096);
    EXPECT_EQ(context_ceiling_setting("2048", 32768, 1024), 2048);          // the setting overrides the budget
    EXPECT_EQ(context_ceiling_setting("65536", 32768, std::nullopt), 65536);  // a model stretched beyond its training
    EXPECT_EQ(context_ceiling_setting("0", 32768, 8192), 8192);
    EXPECT_EQ(context_ceiling_setting("lots", 32768, std::nullopt), 32768);

    // Zero is accepted as a value, while a negative number or a unit suffix falls back to 300.
    EXPECT_EQ(idle_seconds_setting(std::nullopt), 300);
    EXPECT_EQ(idle_seconds_setting("0"), 0);
    EXPECT_EQ(idle_seconds_setting("45"), 45);
    EXPECT_EQ(idle_seconds_setting("-1"), 300);
    EXPECT_EQ(idle_seconds_setting("1m"), 300);

    EXPECT_TRUE(prompt_cache_setting(std::nullopt));
    EXPECT_FALSE(prompt_cache_setting("0"));
    EXPECT_TRUE(prompt_cache_setting("1"));
    EXPECT_TRUE(prompt_cache_setting("off"));  // only "0" turns it off
}

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce)
{
    // A character cut short at the end gives one U+FFFD. Stray continuation bytes, an encoded
    // surrogate and the overlong "\xc0\xaf" give one U+FFFD for each byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
        {"\xe2\x82", "\uFFFD"},               // a character cut short by the token's end
        {"\x82\xac", "\uFFFD\uFFFD"},         // its tail, at the start of the next token
        {"a\xff" "b", "a\uFFFD" "b"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xf0\x9f\x98", "\uFFFD"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
