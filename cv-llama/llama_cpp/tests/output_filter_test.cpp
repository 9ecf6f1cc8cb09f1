/*
 * Tests the filter that turns generated token texts into an answer. It releases text to an emitter
 * in pieces, holds back text that could still begin a marker or stop string, drops think blocks
 * and ends the answer at a turn marker or stop string. run_script feeds scripted texts through
 * run_release_loop, which pushes each text into the filter until push reports a stop or the source
 * runs dry, then calls finish. Each case compares the emitted pieces, the final answer and how
 * many texts were taken. The marker search helpers are also checked directly.
 */
#include "chat/output_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cv_llama::llama_cpp {
namespace {

// What one scripted run produced: the final answer, the content of each emitted piece in order,
// and how many token texts the source handed out.
struct Released {
    std::string answer;
    std::vector<std::string> pieces;
    // Counts only texts the source actually returned, so a stop before the script's end shows up
    // as a number below the script's length.
    std::size_t tokens_taken = 0;
};

// The token texts of a scripted generation in order; nothing once it ends.
using TokenTexts = std::function<cv_common::Result<std::optional<std::string>>()>;

// Runs token texts through `filter` as a generation does: until a stop or
// the end, then the filter's finish.
cv_common::Result<FilteredAnswer> run_release_loop(const TokenTexts& next_text, AnswerFilter& filter)
{
    // Errors from the source or from push pass out unchanged. Both ways of ending, the source
    // running dry and push returning true, go through finish, so held-back text is settled either
    // way.
    for (;;) {
        auto text = next_text();
        if (!text) return std::unexpected(text.error());
        if (!*text) return filter.finish();
        const auto stopped = filter.push(**text);
        if (!stopped) return std::unexpected(stopped.error());
        if (*stopped) return filter.finish();
    }
}

// Drives the release loop with scripted token texts, as a generation would.
Released run_script(const std::vector<std::string>& token_texts, std::vector<std::string> stops = {})
{
    Released released;
    std::size_t next = 0;
    // Yields nullopt once every scripted text has been taken, and counts each text it returns.
    const TokenTexts source = [&]() -> cv_common::Result<std::optional<std::string>> {
        if (next == token_texts.size()) return std::nullopt;
        ++released.tokens_taken;
        return token_texts[next++];
    };
    // Keeps only each piece's content; any reasoning in a piece is not recorded here.
    const Emitter record = [&](const AnswerPiece& piece) -> cv_common::Status {
        released.pieces.push_back(piece.content);
        return {};
    };
    OutputFilter filter(record, std::move(stops));
    auto answer = run_release_loop(source, filter);
    // EXPECT rather than ASSERT because the function returns a value; on failure the answer stays
    // empty and the pieces recorded so far are still compared.
    EXPECT_TRUE(answer) << answer.error().message();
    if (answer) released.answer = answer->content;
    return released;
}

TEST(OutputFilter, ReleasesHoldsBackDropsAndStops)
{
    struct Case {
        std::vector<std::string> tokens;
        std::string answer;
        std::vector<std::string> pieces;
        std::size_t tokens_taken;  // fewer than given when a stop marker ends the answer
    };
    // For {"Hi <thi", "nk>x"}, "Hi " is released and "<thi" is held. The next text completes
    // "<think>", which opens a block that never closes, so finish drops "x". For "end\n", the line
    // feed is held as a possible start of a turn and is released at finish as its own piece.
    const Case cases[] = {
        // A new turn written as text ends the answer before its line feed.
        {{"Hello", "\n", "User", ":", "more"}, "Hello", {"Hello"}, 4},
        {{"<think>", "plan", "</think>", "\n\nDone"}, "\n\nDone", {"\n\nDone"}, 4},
        // Text before an opening tag is released; an open block swallows the rest.
        {{"Hi <thi", "nk>x"}, "Hi ", {"Hi "}, 2},
        {{"Hi <thi", "nk>x", "</think>ok"}, "Hi ok", {"Hi ", "ok"}, 3},
        {{"A", "<|im_end|>", "B"}, "A", {"A"}, 2},
        {{"A", "<|im_start|>", "user", "B"}, "A", {"A"}, 3},
        {{"A", "<|im_start|>", "x"}, "A<|im_start|>x", {"A", "<|im_start|>x"}, 3},
        {{"a<THINK>b</Think>c", "\nASSISTANT:", "d"}, "ac", {"a", "c"}, 2},
        {{"end\n"}, "end\n", {"end", "\n"}, 1},
        // A closing tag outside a block is ordinary text; text is never trimmed.
        {{"</think> x "}, "</think> x ", {"</think> x "}, 1},
        // At the very start, without a line feed, a role word is ordinary text.
        {{"user:", " hi"}, "user: hi", {"user:", " hi"}, 2},
        {{"<", "|", "im_end", "|>"}, "", {}, 4},
        {{"one<think>a</think>two<think>b</think>three"}, "onetwothree", {"one", "two", "three"}, 1},
        {{"<|endoftext|>"}, "", {}, 1},
    };
    for (const Case& c : cases) {
        const Released released = run_script(c.tokens);
        // Labels each failure with the script that produced it.
        const std::string script = ::testing::PrintToString(c.tokens);
        EXPECT_EQ(released.answer, c.answer) << script;
        EXPECT_EQ(released.pieces, c.pieces) << script;
        EXPECT_EQ(released.tokens_taken, c.tokens_taken) << script;
    }
}

TEST(OutputFilter, StopStringsEndTheAnswerBeforeThemAlsoAcrossPieces)
{
    struct Case {
        std::vector<std::string> tokens;
        std::vector<std::string> stops;
        std::string answer;
        std::vector<std::string> pieces;
        std::size_t tokens_taken;
    };
    // For stop "txt" and texts "a", "t", "x", "END": "a" is released, while "t" and then "tx" are
    // held. "txEND" is no longer a prefix of the stop, so it is released as one piece. For stop
    // "END", "xEN" releases "x" and holds "EN", and "D" completes the stop after two texts.
    const Case cases[] = {
        {{"one ", "tw", "o three"}, {"two"}, "one ", {"one "}, 3},
        // A possible start is held back, then released once it is not one.
        {{"a", "t", "x", "END"}, {"txt"}, "atxEND", {"a", "txEND"}, 4},
        {{"xEN", "D", "y"}, {"END"}, "x", {"x"}, 2},
        // Exact, unlike the turn markers.
        {{"stop STOP"}, {"STOP"}, "stop ", {"stop "}, 1},
        {{"no", " match"}, {"zzz"}, "no match", {"no", " match"}, 2},
    };
    for (const Case& c : cases) {
        const Released released = run_script(c.tokens, c.stops);
        const std::string script = ::testing::PrintToString(c.tokens);
        EXPECT_EQ(released.answer, c.answer) << script;
        EXPECT_EQ(released.pieces, c.pieces) << script;
        EXPECT_EQ(released.tokens_taken, c.tokens_taken) << script;
    }
}

TEST(OutputFilter, KeptReasoningIsReleasedApart)
{
    std::vector<AnswerPiece> pieces;
    // The third argument keeps reasoning, so the think block's text comes back as reasoning rather
    // than being dropped.
    OutputFilter filter(
        [&](const AnswerPiece& piece) -> cv_common::Status {
            pieces.push_back(piece);
            return {};
        },
        {}, true);
    // The reasoning and the closing tag are each split across texts, so the held-back tag prefix
    // must not leak into the reasoning.
    for (const std::string_view text : {"<think>pl", "an</th", "ink>Done"}) ASSERT_TRUE(filter.push(text));
    const auto answer = filter.finish();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content, "Done");
    EXPECT_EQ(answer->reasoning, "plan");
    std::string reasoning;
    // Joining the reasoning of every emitted piece must give the same text as the final answer's
    // reasoning.
    for (const AnswerPiece& piece : pieces) reasoning += piece.reasoning;
    EXPECT_EQ(reasoning, "plan");
}

TEST(OutputFilter, AFailedReleaseEndsTheAnswerWithItsError)
{
    std::size_t taken = 0;
    // This source never ends, so only the failed emit can stop the loop.
    const TokenTexts source = [&]() -> cv_common::Result<std::optional<std::string>> {
        ++taken;
        return std::string("piece");
    };
    const Emitter refuse = [](const AnswerPiece&) -> cv_common::Status {
        return cv_common::fail("stream consumer disconnected");
    };
    OutputFilter filter(refuse);
    const auto answer = run_release_loop(source, filter);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "stream consumer disconnected");
    // One text taken shows that the first push reported the emitter's failure and the loop stopped
    // at once.
    EXPECT_EQ(taken, 1u);
}

TEST(MarkerSearch, FoldsOnlyAsciiLettersOfTheText)
{
    EXPECT_EQ(find_case_insensitive("say <THINK>", "<think>"), 4u);
    EXPECT_EQ(find_case_insensitive("\u00c9<think>", "<think>"), 2u);
    EXPECT_EQ(find_case_insensitive("none", "<think>"), std::nullopt);
    EXPECT_EQ(find_case_insensitive("<think>", "<THINK>"), std::nullopt);

    // The result is the offset where the earliest stop begins. In the second case this is the line
    // feed before "SYSTEM:" at 2, ahead of the later "<|im_end|>". A role word with no line feed
    // before it is not a stop.
    EXPECT_EQ(find_generation_stop("a<|im_start|>user\nUser:"), 1u);
    EXPECT_EQ(find_generation_stop("ab\nSYSTEM: x<|im_end|>"), 2u);
    EXPECT_EQ(find_generation_stop("user: at the start"), std::nullopt);
}

TEST(MarkerSearch, MeasuresTheLongestMarkerPrefixAtTheEnd)
{
    const std::string_view markers[] = {"<think>", "\nuser:", "<|im_start|>assistant"};
    // This is the length of the longest suffix that is a prefix of some marker, compared
    // case-insensitively. "\nUs" gives 3 against "\nuser:", "<|im_start|>ASSI" gives 12 + 4 = 16,
    // and a whole marker counts in full.
    EXPECT_EQ(partial_marker_suffix_len("text", markers), 0u);
    EXPECT_EQ(partial_marker_suffix_len("text\n", markers), 1u);
    EXPECT_EQ(partial_marker_suffix_len("text\nUs", markers), 3u);
    EXPECT_EQ(partial_marker_suffix_len("a<", markers), 1u);
    EXPECT_EQ(partial_marker_suffix_len("a<|im_start|>ASSI", markers), 16u);
    EXPECT_EQ(partial_marker_suffix_len("<think>", markers), 7u);
    EXPECT_EQ(partial_marker_suffix_len("\u00e9", markers), 0u);
}

}  // namespace
}  // namespace cv_llama::llama_cpp
