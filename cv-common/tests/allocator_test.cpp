#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>

namespace {

constexpr std::size_t compute_buffer_size = std::size_t{300} << 20;

long minor_page_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Allocates, fills and frees a compute-buffer-sized block, as a generation
// does on a worker thread.
void use_a_compute_buffer()
{
    // volatile, so that the compiler keeps the allocation
    void* volatile block = std::malloc(compute_buffer_size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, compute_buffer_size);
    std::free(block);
}

TEST(Allocator, AComputeBufferFreedByOneWorkerIsReusedByAnotherWithoutPageFaults)
{
    // Both workers stay alive, as the threads of the blocking pool do.
    std::latch first_done(1), second_done(1);
    std::thread first([&] {
        use_a_compute_buffer();
        first_done.count_down();
        second_done.wait();
    });
    first_done.wait();
    const long before = minor_page_faults();
    std::thread second([&] {
        use_a_compute_buffer();
        second_done.count_down();
    });
    second.join();
    first.join();
    const long pages = static_cast<long>(compute_buffer_size / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    // Faulting the block in anew would take one fault per page; a new thread
    // takes a few of its own.
    EXPECT_LT(minor_page_faults() - before, pages / 100);
}

}  // namespace
