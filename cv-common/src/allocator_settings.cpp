// The daemon allocates through jemalloc, set up here, for two patterns that
// cost it dearly under glibc's malloc:
// - Each generation creates a llama.cpp context whose compute buffer runs to
//   hundreds of MiB and frees it at the end. glibc maps such a block afresh
//   and unmaps it when it is freed, so every request faulted the whole buffer
//   in again, about 4% of a 512-token prompt.
// - I/O threads allocate and free a few dozen small blocks per request, more
//   than glibc's per-thread cache holds (7 per size), so they kept taking
//   heap locks; jemalloc's per-thread caches are far larger.
// jemalloc serves blocks that large from one arena shared by all threads. By
// default it hands their pages back to the system soon after they are freed;
// here freed pages are never handed back, so the next generation reuses the
// buffer whichever worker thread runs it. The process keeps its peak heap
// between requests, as a server holding one long-lived context would.
//
// jemalloc reads this variable when it starts; linking this object into an
// executable is all it takes.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
}
