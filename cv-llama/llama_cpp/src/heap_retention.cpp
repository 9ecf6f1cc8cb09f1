#include "cv_llama/llama_cpp/heap_retention.hpp"

#include <malloc.h>

namespace cv_llama::llama_cpp {

void retain_freed_heap_memory()
{
    // One arena for every thread, since only the main arena can grow past
    // 64 MiB without a mapping of its own; no block served by its own mapping;
    // and no trimming of the arena's top below 1 GiB of free memory.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace cv_llama::llama_cpp
