#include "cv_common/random.hpp"
#include "cv_common/time_text.hpp"

#include <gtest/gtest.h>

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
        EXPECT_EQ(hex[12], '4');
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
        seen.insert(hex);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace cv_common
