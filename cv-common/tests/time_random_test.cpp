/*
 * Tests timestamp_text and the random identifiers. request_id must be "req_" followed by 32
 * lowercase hex digits that carry the version and variant digits of a version-4 UUID. random_hex
 * must give a forked child bytes different from those its parent draws next.
 */
#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace cv_common {
namespace {

TEST(TimestampText, WritesTheShortestFractionAndAnExplicitOffset)
{
    using namespace std::chrono;
    const sys_seconds base = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
    EXPECT_EQ(timestamp_text(base), "2025-03-04T05:06:07+00:00");
    EXPECT_EQ(timestamp_text(base + 250ms), "2025-03-04T05:06:07.250+00:00");
    EXPECT_EQ(timestamp_text(base + 123456us), "2025-03-04T05:06:07.123456+00:00");
    // 5 ns is not a whole number of microseconds, so all nine digits are written.
    EXPECT_EQ(timestamp_text(base + 5ns), "2025-03-04T05:06:07.000000005+00:00");
}

TEST(RandomHex, IsAVersion4UuidInLowerCaseHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = request_id();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_EQ(id.substr(0, 4), "req_");
        const std::string hex = id.substr(4);
        ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Hex digit 12 is the UUID version digit, and digit 16 holds the variant bits, so it must
        // be one of 8, 9, a or b.
        EXPECT_EQ(hex[12], '4');
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
        seen.insert(hex);
    }
    // 200 draws with no repeat.
    EXPECT_EQ(seen.size(), 200u);
}

// The parent has bytes drawn and unused when it forks; the child must not hand
// out the same ones.
TEST(RandomHex, AForkedChildDrawsItsOwn)
{
    (void)random_hex();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string hex = random_hex();
        // _exit skips the atexit handlers and stdio flushes the child shares with the parent; the
        // status is 0 only if all 32 bytes reached the pipe.
        _exit(::write(pipe_ends[1], hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string from_child(32, '\0');
    ASSERT_EQ(::read(pipe_ends[0], from_child.data(), from_child.size()), 32);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's draw is compared with the parent's next draw, which would come from the same
    // bytes if both shared them.
    EXPECT_NE(from_child, random_hex());
}

}  // namespace
}  // namespace cv_common
