// The daemon allocates through jemalloc, set up here:
// - I/O threads allocate and free a few dozen small blocks per request, more
//   than glibc's per-thread cache holds (7 per size), so under glibc they kept
//   taking heap locks; jemalloc's per-thread caches are far larger.
// - Blocks of 16 MiB and more (a llama.cpp context's key-value cache and
//   compute buffers, a request's large body) come from jemalloc's arena for
//   oversize blocks, which hands their pages back to the system as soon as
//   they are freed, so the resident size falls back after a large request or
//   once the idle context is freed. Consecutive generations do not pay for
//   that: they share one long-lived context whose buffers stay allocated.
//   Smaller blocks keep jemalloc's default decay of their freed pages. Among
//   them are the arrays a grammar builds over the whole vocabulary for every
//   token it constrains, 4 to 9 MiB for vocabularies of 128k to 262k tokens:
//   handed back at each free, their pages were faulted in again at each token.
//
// jemalloc reads this variable when it starts; linking this object into an
// executable is all it takes.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:16777216";
}
