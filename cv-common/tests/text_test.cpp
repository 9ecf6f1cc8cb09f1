#include "cv_common/text.hpp"

#include <gtest/gtest.h>

namespace cv_common {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\u3000名前\u3000", "名前"},
        {"\u00a0\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085x\u0085", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {"\xff a \xff", "\xff a \xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
    EXPECT_TRUE(is_blank(" \u3000\t"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, ValidatesUtf8)
{
    EXPECT_TRUE(is_valid_utf8("plain, Ünï, 名前, 😀"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace cv_common
