#include "cv_common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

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

TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce)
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
        {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xe2\x82x", "\uFFFDx"},                          // cut short by a byte that cannot continue it
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), text) << bytes;
}

TEST(Utf8Decoder, ACharacterSplitBetweenPiecesWaitsForItsRest)
{
    Utf8Decoder decoder;
    EXPECT_EQ(decoder.feed("a\xC3"), "a");
    EXPECT_TRUE(decoder.holds_bytes());
    EXPECT_EQ(decoder.feed("\xA9\xE2\x82"), "\xC3\xA9");
    EXPECT_EQ(decoder.feed("\xAC!"), "\xE2\x82\xAC!");
    // A wrong byte is replaced at once; an unfinished end only when finished.
    EXPECT_EQ(decoder.feed("\xFF\xF0\x9F"), "\xEF\xBF\xBD");
    EXPECT_EQ(decoder.finish(), "\xEF\xBF\xBD");
    EXPECT_FALSE(decoder.holds_bytes());
    // A byte that starts no character is not held back for the next piece.
    EXPECT_EQ(decoder.feed("\xF5"), "\xEF\xBF\xBD");
    EXPECT_FALSE(decoder.holds_bytes());
}

// However the bytes are split, the text is that of the whole, and each
// character comes with its code point.
TEST(Utf8Decoder, EverySplitGivesTheTextOfTheWhole)
{
    const std::string bytes = "a\u00e9\xe2\x82\u20ac\xf0\x9f\x98\U0001F600\xed\xa0\x80\xc3";
    const std::string whole = decode_utf8_lossy(bytes);
    EXPECT_EQ(whole, "a\u00e9\uFFFD\u20ac\uFFFD\U0001F600\uFFFD\uFFFD\uFFFD\uFFFD");
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
        for (std::size_t second = first; second <= bytes.size(); ++second) {
            Utf8Decoder decoder;
            std::string text;
            std::u32string code_points;
            const auto each = [&](char32_t code_point, std::string_view encoded) {
                code_points += code_point;
                text += encoded;
            };
            decoder.feed(std::string_view(bytes).substr(0, first), each);
            decoder.feed(std::string_view(bytes).substr(first, second - first), each);
            decoder.feed(std::string_view(bytes).substr(second), each);
            decoder.finish(each);
            EXPECT_EQ(text, whole) << first << ", " << second;
            EXPECT_EQ(code_points, U"a\u00e9\uFFFD\u20ac\uFFFD\U0001F600\uFFFD\uFFFD\uFFFD\uFFFD")
                << first << ", " << second;
        }
    }
}

}  // namespace
}  // namespace cv_common
