#include "cv_testing/sanitizers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

std::size_t resident_bytes()
{
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

constexpr std::size_t mib = std::size_t{1} << 20;

// Allocates, fills and frees a block on its own thread, as a worker of the
// blocking pool would, and returns the resident size while the block was held.
std::size_t hold_and_free(std::size_t size)
{
    std::size_t while_held = 0;
    std::thread worker([&] {
        // volatile, so that the compiler keeps the allocation
        void* volatile block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, size);
        while_held = resident_bytes();
        std::free(block);
    });
    worker.join();
    return while_held;
}

TEST(Allocator, LargeFreedBlocksGoBackToTheSystemAtOnce)
{
    if (cv_testing::address_sanitizer) GTEST_SKIP() << cv_testing::quarantine_skip;
    for (const std::size_t size : {6 * mib, 300 * mib}) {
        const std::size_t before = resident_bytes();
        const std::size_t while_held = hold_and_free(size);
        EXPECT_GE(while_held, before + size - mib) << size;
        EXPECT_LT(resident_bytes(), before + 2 * mib) << size;
    }
}

}  // namespace
