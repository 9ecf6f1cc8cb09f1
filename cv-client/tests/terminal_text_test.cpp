#include "cv_client/terminal_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cv_client {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(TerminalText, ReplacesControlsAndWholeSequences)
{
    struct Case {
        std::string in, single, multiple;
    };
    const std::vector<Case> cases = {
        {"plain café ✓", "plain café ✓", "plain café ✓"},
        {"a\nb\tc\r\n", "a" + R + "b" + R + "c" + R + R, "a\nb\tc\n"},
        {"bell\a back\b del\x7f", "bell" + R + " back" + R + " del" + R, "bell" + R + " back" + R + " del" + R},
        // Clear screen, colours, cursor moves: one mark for each whole sequence.
        {"\x1b[2J\x1b[1;31mred\x1b[0m", R + R + "red" + R, R + R + "red" + R},
        // The clipboard and the title, ended by BEL or by ESC backslash.
        {"x\x1b]52;c;aGVsbG8=\ay", "x" + R + "y", "x" + R + "y"},
        {"\x1b]0;title\x1b\\after", R + "after", R + "after"},
        // C1 controls in UTF-8: CSI and OSC introducers, and NEL.
        {"\xc2\x9b"
         "2Jz\xc2\x9d"
         "8;;x\xc2\x9c"
         "w\xc2\x85",
         R + "z" + R + "w" + R, R + "z" + R + "w" + R},
        // Two-byte escapes and ones with intermediates (charset switches).
        {"\x1b"
         "c\x1b(0q",
         R + R + "q", R + R + "q"},
        // A sequence broken off by a control or a character it cannot hold.
        {"\x1b[1\nz", R + R + "z", R + "\nz"},
        {"\x1b\x1b[Hq", R + R + "q", R + R + "q"},
        // Bytes that are not UTF-8: stray continuations, overlongs, surrogates, a cut end.
        {"\x80x\xc0\xafy\xed\xa0\x80z\xe2\x82", R + "x" + R + R + "y" + R + R + R + "z" + R,
         R + "x" + R + R + "y" + R + R + R + "z" + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_safe(c.in), c.single) << c.in;
        EXPECT_EQ(terminal_safe(c.in, Lines::multiple), c.multiple) << c.in;
    }
}

TEST(TerminalText, JudgesSequencesAndCharactersSplitBetweenPieces)
{
    const std::string stream =
        "ok \x1b]52;c;Zm9v\x1b\\ é ✓ \x1b[2J\xc2\x9b"
        "31m done\r\n";
    // Byte by byte, so every split point is crossed.
    TerminalText safe(Lines::multiple);
    std::string shown;
    for (char c : stream) shown += safe.feed(std::string_view(&c, 1));
    shown += safe.finish();
    EXPECT_EQ(shown, "ok " + R + " é ✓ " + R + R + " done\n");
}

TEST(TerminalText, AnUnendedStringShowsTheRestAfterALimit)
{
    // An OSC that never ends does not swallow the whole answer.
    const std::string tail(5000, 'a');
    const std::string shown = terminal_safe("\x1b]0;" + tail);
    EXPECT_TRUE(shown.starts_with(R));
    EXPECT_GT(shown.size(), 900u);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace cv_client
