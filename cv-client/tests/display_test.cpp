/*
 * Tests for the client's display helpers, daemon address resolution and event-stream reader,
 * mostly as tables of inputs and expected text. The display helpers are checked on sizes, ages,
 * clock text, timestamps, progress lines and speed reports. daemon_url is checked on environment
 * and command-line values taken together. EventReader is fed one byte at a time, stopped by its
 * callback, and held to a size limit.
 */
#include "cv_client/address.hpp"
#include "cv_client/display.hpp"
#include "cv_client/event_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cv_client {
namespace {

TEST(Display, SizesAgesAndClocks)
{
    EXPECT_EQ(human_size(0), "0 B");
    EXPECT_EQ(human_size(1023), "1023 B");
    EXPECT_EQ(human_size(1536), "1.5 KiB");
    EXPECT_EQ(human_size(48ull << 20), "48.0 MiB");
    EXPECT_EQ(human_size(5ull << 40), "5.0 TiB");
    // 5 << 50 bytes still prints in TiB, so TiB is the largest unit and bigger sizes just grow the
    // number.
    EXPECT_EQ(human_size(5ull << 50), "5120.0 TiB");

    // Negative ages fall in the same "just now" range as anything under 60 seconds.
    EXPECT_EQ(human_age(std::chrono::seconds(-5)), "just now");
    EXPECT_EQ(human_age(std::chrono::seconds(59)), "just now");
    EXPECT_EQ(human_age(std::chrono::seconds(60)), "1 minute ago");
    EXPECT_EQ(human_age(std::chrono::seconds(7200)), "2 hours ago");
    EXPECT_EQ(human_age(std::chrono::seconds(3 * 86400 + 5)), "3 days ago");

    EXPECT_EQ(clock_text(std::chrono::seconds(5)), "0:05");
    EXPECT_EQ(clock_text(std::chrono::seconds(3725)), "1:02:05");
}

TEST(Display, TimestampsWithFractionsAndOffsets)
{
    EXPECT_EQ(parse_timestamp("1970-01-01T00:01:00+00:00"), 60);
    // The .250 fraction is dropped, not rounded: the result is the whole second.
    EXPECT_EQ(parse_timestamp("2025-03-04T05:06:07.250+00:00"), 1741064767);
    // The +02:00 offset is subtracted, giving the same instant as the UTC forms around it.
    EXPECT_EQ(parse_timestamp("2025-03-04T07:06:07+02:00"), 1741064767);
    EXPECT_EQ(parse_timestamp("2025-03-04T05:06:07Z"), 1741064767);
    EXPECT_EQ(parse_timestamp("yesterday"), std::nullopt);
    // An offset without its colon is refused, not read leniently.
    EXPECT_EQ(parse_timestamp("2025-03-04T05:06:07+0200"), std::nullopt);
}

TEST(Display, ProgressLineShowsWhatIsKnown)
{
    // Fields are stage, bytes so far, total if known and seconds elapsed. Row three: 12 of 48 MiB
    // is 25%; 12 MiB over 4 s is 3 MiB/s; the 36 MiB left take 12 s, "0:12 left". With 0 seconds
    // no rate or time left is shown.
    const std::vector<std::pair<TransferView, std::string>> cases = {
        {{"preparing", 0, std::nullopt, 0}, "0 B"},
        {{"transferring", 1 << 20, std::nullopt, 2}, "1.0 MiB  512.0 KiB/s"},
        {{"transferring", 12 << 20, 48 << 20, 4}, "12.0 MiB / 48.0 MiB   25%  3.0 MiB/s  0:12 left"},
        {{"complete", 48 << 20, 48 << 20, 16}, "48.0 MiB / 48.0 MiB  100%  3.0 MiB/s  0:00 left"},
        // A server that sends more than it announced does not make the bar overflow.
        {{"transferring", 60 << 20, 48 << 20, 0}, "60.0 MiB / 48.0 MiB  100%"},
    };
    for (const auto& [view, expected] : cases) EXPECT_EQ(progress_line(view), expected);
    // The second argument asks for a bar of that many cells: 1 of 4 bytes fills 2 of 8.
    EXPECT_EQ(progress_line({"transferring", 1, 4, 0}, 8), "[##------] 1 B / 4 B   25%");
    EXPECT_EQ(progress_line({"transferring", 9, 4, 0}, 4), "[####] 9 B / 4 B  100%");
}

TEST(Display, SpeedsCountOnlyEvaluatedPromptTokensAndTokensAfterTheFirst)
{
    // Only the 30 uncached prompt tokens count: 30 / 0.5 s = 60 tokens/s. Generation counts the 10
    // tokens after the first: 10 / 2 s = 5 tokens/s.
    EXPECT_EQ(speed_report({.prompt_tokens = 40,
                            .cached_tokens = 10,
                            .generated_tokens = 11,
                            .prompt_seconds = 0.5,
                            .generation_seconds = 2}),
              "prompt      40 tokens (10 cached) in 0.50 s, 60.0 tokens/s\n"
              "generation  11 tokens in 2.00 s, 5.0 tokens/s\n");
    // Everything reused, one token: no rate can be told.
    EXPECT_EQ(speed_report({.prompt_tokens = 7, .cached_tokens = 7, .generated_tokens = 1, .prompt_seconds = 0.1}),
              "prompt      7 tokens (7 cached) in 0.10 s\ngeneration  1 token in 0.00 s\n");
}

TEST(Address, EnvironmentThenCommandLine)
{
    struct Case {
        std::optional<std::string_view> env, host;
        std::optional<std::uint16_t> port;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "http://127.0.0.1:38180"},
        {"", std::nullopt, std::nullopt, "http://127.0.0.1:38180"},
        {"http://10.0.0.5:9000", std::nullopt, std::nullopt, "http://10.0.0.5:9000"},
        {"localhost:9000", std::nullopt, 9100, "http://localhost:9100"},
        {std::nullopt, "box", std::nullopt, "http://box:38180"},
        {std::nullopt, "https://box:443", std::nullopt, "https://box:443"},
        {"http://a:1", "[::1]:7", 8, "http://[::1]:8"},
    };
    for (const auto& c : cases) {
        auto url = daemon_url(c.env, c.host, c.port);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(*url, c.expected);
    }
    // The message says where the bad address came from, naming CORVANE_HOST for the environment.
    for (std::string_view bad : {"ftp://box", "http://", "http://a b"}) {
        EXPECT_EQ(daemon_url(std::nullopt, bad, std::nullopt).error().message(),
                  "invalid daemon address: " + std::string(bad));
        EXPECT_EQ(daemon_url(bad, std::nullopt, std::nullopt).error().message(),
                  "invalid daemon address in CORVANE_HOST: " + std::string(bad));
    }
}

TEST(EventReader, SplitsEventsAcrossPieces)
{
    std::vector<Event> seen;
    EventReader reader([&](const Event& event) {
        seen.push_back(event);
        return event.data != "stop";
    });
    // Comment lines and a block holding only retry and id deliver nothing. CRLF ends lines as LF
    // does. Data lines join with a newline. An unnamed event is called "message", and "data:" may
    // go without a space.
    const std::string body =
        ":\n\nevent: progress\ndata: {\"a\":1}\n\ndata: first\r\ndata: second\r\n\r\nretry: 5\nid: 1\n\ndata:tight\n\n";
    // Fed one byte at a time, so every split point is crossed.
    for (char c : body) ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "progress");
    EXPECT_EQ(seen[0].data, "{\"a\":1}");
    EXPECT_EQ(seen[1].name, "message");
    EXPECT_EQ(seen[1].data, "first\nsecond");
    EXPECT_EQ(seen[2].data, "tight");

    // A false return from the callback makes feed return false, and the event after it is never
    // delivered.
    EXPECT_FALSE(reader.feed("data: stop\n\ndata: after\n\n"));
    EXPECT_EQ(seen.size(), 4u);
}

TEST(EventReader, StopsAtAnEventLargerThanItsLimit)
{
    struct Case {
        std::string body;
        bool too_large;
    };
    // Limit 16: one long line without its end, many short data lines, and an
    // event of exactly the limit, which passes.
    const std::vector<Case> cases = {
        {"data: " + std::string(40, 'x'), true},
        {"data: 12345678\ndata: 12345678\n", true},
        {"data: " + std::string(16, 'x') + "\n\n", false},
    };
    for (const auto& c : cases) {
        int events = 0;
        EventReader reader(
            [&](const Event&) {
                ++events;
                return true;
            },
            16);
        // Row two joins to 17 bytes, one over the limit. Row one is refused before its line ends.
        // Either way feed fails, too_large() is set and no event is delivered.
        EXPECT_EQ(reader.feed(c.body), !c.too_large) << c.body;
        EXPECT_EQ(reader.too_large(), c.too_large) << c.body;
        EXPECT_EQ(events, c.too_large ? 0 : 1) << c.body;
    }
}

}  // namespace
}  // namespace cv_client
