#include "cv_testing/sanitizers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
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
    for (const std::size_t size : {20 * mib, 300 * mib}) {
        const std::size_t before = resident_bytes();
        const std::size_t while_held = hold_and_free(size);
        EXPECT_GE(while_held, before + size - mib) << size;
        EXPECT_LT(resident_bytes(), before + 2 * mib) << size;
    }
}

// The minor page faults of taking, filling and freeing a block `rounds` times
// on one thread, after a first round that may map its pages.
long refaults(std::size_t size, int rounds)
{
    long faults = 0;
    std::thread worker([&] {
        const auto round = [size] {
            void* volatile block = std::malloc(size);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, size);
            std::free(block);
        };
        round();
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < rounds; ++i) round();
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
    });
    worker.join();
    return faults;
}

// A grammar takes and frees arrays over the whole vocabulary at every token it
// constrains (4 to 9 MiB for 128k to 262k tokens): their pages stay mapped
// from one token to the next.
TEST(Allocator, BlocksAGrammarTakesAtEveryTokenKeepTheirPages)
{
    if (cv_testing::address_sanitizer) GTEST_SKIP() << cv_testing::quarantine_skip;
    constexpr int rounds = 8;
    for (const std::size_t size : {4 * mib, 5 * mib, 9 * mib}) {
        const auto pages = static_cast<long>(rounds * size / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        EXPECT_LT(refaults(size, rounds), pages / 10) << size;
    }
}

}  // namespace
