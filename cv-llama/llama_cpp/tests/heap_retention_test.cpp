#include "cv_llama/llama_cpp/heap_retention.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t compute_buffer_size = std::size_t{300} << 20;

// Allocates, touches and frees a compute-buffer-sized block on a thread of its
// own, as a generation does on a worker, and exits with 0 when the freed
// memory is still the process's and no block had a mapping of its own.
[[noreturn]] void free_a_large_block_on_a_worker_and_exit()
{
    cv_llama::llama_cpp::retain_freed_heap_memory();
    std::thread worker([] {
        // volatile, so the compiler cannot drop the allocation
        void* volatile block = std::malloc(compute_buffer_size);
        std::memset(block, 1, compute_buffer_size);
        std::free(block);
    });
    worker.join();
    const struct mallinfo2 heap = mallinfo2();
    std::fprintf(stderr, "mapped blocks %zu, free heap bytes %zu\n", heap.hblks, heap.fordblks);
    std::exit(heap.hblks == 0 && heap.fordblks >= compute_buffer_size ? 0 : 1);
}

TEST(HeapRetention, ALargeBlockFreedOnAWorkerThreadStaysInTheProcess)
{
    // A forked child inherits the parent's thread arenas as free arenas for
    // its next threads; a fresh process, as the daemon's main, has none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(free_a_large_block_on_a_worker_and_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
