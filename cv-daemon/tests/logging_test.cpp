/*
 * Tests the three parts of the daemon's log output one by one. append_log_line's layout of an
 * event is checked as exact text built from a fixed instant. DailyLogFile is checked for choosing
 * a file per UTC day, and ConsoleOutput for how it behaves on a pipe that stops being read. The
 * file tests work in folders named after the process id and remove them at the end.
 */
#include "console_output.hpp"
#include "daily_log_file.hpp"
#include "log_line.hpp"

#include "cv_common/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace cv_daemon {
namespace {

using cv_common::log::Field;
using cv_common::log::Level;
using namespace std::chrono;

// The event's line, formatted into a buffer that already holds a line.
std::string line_of(const cv_common::log::Event& event, bool colour)
{
    // Starting from a buffer that already holds a line proves that append_log_line appends and
    // leaves earlier text untouched.
    const std::string earlier = "earlier line\n";
    std::string buffer = earlier;
    append_log_line(buffer, event, colour);
    EXPECT_EQ(buffer.substr(0, earlier.size()), earlier);
    return buffer.substr(earlier.size());
}

// A fixed instant with a six-digit fraction lets the expected timestamps be written out in full.
const sys_time<microseconds> morning = sys_days{2025y / 3 / 7} + 9h + 15min + 2s + 123456us;

TEST(LogLine, PlainLayoutMatchesTheStartupEvent)
{
    // Display fields are written in the given order as unquoted key=value pairs, with false and
    // integers printed as the words and digits they hold.
    const Field fields[] = {
        cv_common::log::display("endpoint", "http://127.0.0.1:38180"),
        cv_common::log::display("model_path", "/models/a.gguf"),
        cv_common::log::display("auth_enabled", false),
        cv_common::log::display("max_concurrent_requests", std::uint64_t{4}),
        cv_common::log::display("requests_per_minute", 0),
    };
    const cv_common::log::Event event{morning, Level::info, "cv_daemon", "starting Corvane daemon", fields, {}};
    EXPECT_EQ(line_of(event, false),
              "2025-03-07T09:15:02.123456Z  INFO cv_daemon: starting Corvane daemon endpoint=http://127.0.0.1:38180 "
              "model_path=/models/a.gguf auth_enabled=false max_concurrent_requests=4 requests_per_minute=0\n");
}

TEST(LogLine, EachLineCarriesItsOwnSecondWhenTimesChangeBetweenEvents)
{
    // The times sit on the edges. Adding 876543us to .123456 gives .999999, and one microsecond
    // more rolls into second 03 with .000000. Minus one second goes back, and plus a day changes
    // the date.
    const std::pair<sys_time<microseconds>, std::string_view> cases[] = {
        {morning, "2025-03-07T09:15:02.123456Z"},
        {morning + 876543us, "2025-03-07T09:15:02.999999Z"},
        {morning + 876544us, "2025-03-07T09:15:03.000000Z"},
        {morning - 1s, "2025-03-07T09:15:01.123456Z"},
        {morning + 24h, "2025-03-08T09:15:02.123456Z"},
    };
    for (const auto& [time, expected] : cases) {
        const cv_common::log::Event event{time, Level::info, "t", "m", {}, {}};
        EXPECT_EQ(line_of(event, false).substr(0, expected.size()), expected);
    }
}

TEST(LogLine, QuotesTextFieldsWritesSpansAndColoursOnlyWhenAsked)
{
    // A text field is quoted, with its inner quotes and newline escaped so the event stays on one
    // line. Spans come before the target as name{fields} joined by colons; a span with no fields
    // shows only its name.
    const Field fields[] = {cv_common::log::text("model", "a \"b\"\n")};
    const Field span_fields[] = {cv_common::log::display("method", "GET")};
    const cv_common::log::Span spans[] = {{"request", span_fields}, {"inner", {}}};
    const cv_common::log::Event event{morning, Level::warn, "cv_api", "m", fields, spans};
    EXPECT_EQ(line_of(event, false),
              "2025-03-07T09:15:02.123456Z  WARN request{method=GET}:inner: cv_api: m model=\"a \\\"b\\\"\\n\"\n");
    // Colour adds ANSI escape sequences; without it, no escape byte may appear.
    const std::string coloured = line_of(event, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(line_of(event, false).find('\x1b'), std::string::npos);
}

TEST(DailyLogFile, AppendsToTheDaysFileAndMovesOnAtUtcMidnight)
{
    const auto dir = std::filesystem::temp_directory_path() / ("cv-logs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto file = DailyLogFile::open(dir, "corvane.log");
        ASSERT_TRUE(file.has_value());
        const auto today = system_clock::now();
        file->write("one\n", today);
        // A time one day later goes to the next date's file while the same object stays open.
        file->write("two\n", today + 24h);
        EXPECT_EQ(cv_common::read_file(dir / ("corvane.log." + utc_date(today))).value(), "one\n");
        EXPECT_EQ(cv_common::read_file(dir / ("corvane.log." + utc_date(today + 24h))).value(), "two\n");
    }
    {
        // Reopening appends to the day's existing file instead of truncating it.
        auto again = DailyLogFile::open(dir, "corvane.log");
        again->write("three\n", system_clock::now());
        EXPECT_EQ(cv_common::read_file(dir / ("corvane.log." + utc_date(system_clock::now()))).value(), "one\nthree\n");
    }
    std::filesystem::remove_all(dir);
}

TEST(DailyLogFile, UnwritableFileOfTheDayFailsToOpen)
{
    // A folder in the file's place fails for every user, root included.
    const auto dir = std::filesystem::temp_directory_path() / ("cv-logs-blocked-" + std::to_string(::getpid()));
    // A directory under the file's name makes opening fail whatever the permissions. The error
    // must carry the OS error text.
    std::filesystem::create_directories(dir / ("corvane.log." + utc_date(system_clock::now())));
    const auto file = DailyLogFile::open(dir, "corvane.log");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().message().find("(os error "), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Everything the pipe holds now, without waiting for more.
std::string drain(int fd)
{
    // Non-blocking mode makes read fail once the pipe is empty instead of waiting, which ends the
    // loop.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

TEST(ConsoleOutput, APipeNobodyReadsDropsWholeLinesAndCountsThemOnceItTakesOneAgain)
{
    // Short lines go in whole or not at all; long ones may go in part, and
    // their rest goes first once the pipe takes bytes again.
    for (const std::size_t length : {100u, 6000u}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ConsoleOutput console(ends[1]);
        const std::string line = std::string(length - 1, 'x') + "\n";
        constexpr std::uint64_t lines = 2000;  // far more than a pipe holds
        // No write may block or report drops while the pipe is full; each returns 0.
        for (std::uint64_t i = 0; i < lines; ++i) EXPECT_EQ(console.write(line), 0u);

        std::string shown = drain(ends[0]);
        // After the pipe is drained, this write gets through and returns how many lines were lost
        // meanwhile.
        const std::uint64_t dropped = console.write(line);
        shown += drain(ends[0]);
        // Only whole copies of the line may appear. Dropped plus shown lines must account for all
        // 2001 writes: the 2000 above and this one.
        EXPECT_EQ(shown.size() % length, 0u) << length;
        EXPECT_EQ(shown.find_first_not_of(line), std::string::npos);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(dropped + shown.size() / length, lines + 1) << length;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

}  // namespace
}  // namespace cv_daemon
