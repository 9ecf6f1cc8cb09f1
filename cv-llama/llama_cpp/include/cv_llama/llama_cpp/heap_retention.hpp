#pragma once

namespace cv_llama::llama_cpp {

// Makes the C heap keep freed memory for reuse instead of giving it back to
// the kernel. Each generation creates a llama.cpp context whose compute buffer
// runs to hundreds of MiB and frees it at the end; by default glibc serves
// such a block from a fresh mapping (always so on a worker thread, whose arena
// cannot hold it) and unmaps it when freed, so every request faults the whole
// buffer in again, about 4% of a 512-token prompt. Afterwards the process
// keeps its peak heap between requests, as a server holding one long-lived
// context would.
//
// Call it first thing in main, before any other thread exists: glibc fixes
// the number of heap arenas when the second thread allocates.
void retain_freed_heap_memory();

}  // namespace cv_llama::llama_cpp
