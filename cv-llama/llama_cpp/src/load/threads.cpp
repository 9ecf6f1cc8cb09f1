/*
 * Chooses how many threads generation uses: the configured count when set, else the physical core
 * count. That count comes from sysctl on Apple systems, trying performance cores first, and from
 * each CPU's thread-sibling list elsewhere, falling back to the logical CPU count and finally to
 * 1.
 */
#include "cv_llama/llama_cpp/threads.hpp"

#include <ggml.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace cv_llama::llama_cpp {

std::int32_t generation_threads(const cv_config::LlamaSettings& settings)
{
    // Compile-time check that the configured bound never exceeds what ggml accepts.
    static_assert(cv_config::max_generation_threads <= GGML_MAX_N_THREADS);
    return settings.threads ? *settings.threads : physical_core_count();
}

std::int32_t physical_core_count()
{
#if defined(__APPLE__)
    std::int32_t cores = 0;
    std::size_t size = sizeof(cores);
    if (sysctlbyname("hw.perflevel0.physicalcpu", &cores, &size, nullptr, 0) == 0 && cores > 0) return cores;
    if (sysctlbyname("hw.physicalcpu", &cores, &size, nullptr, 0) == 0 && cores > 0) return cores;
#else
    // Logical CPUs that share a core list the same siblings.
    std::set<std::string> cores;
    // Counts up from CPU 0 and stops at the first CPU whose topology file cannot be opened.
    for (unsigned cpu = 0;; ++cpu) {
        std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!siblings) break;
        // Hyperthreads of one core read the same mask, so the set keeps one entry per core.
        cores.emplace(std::istreambuf_iterator<char>(siblings), std::istreambuf_iterator<char>());
    }
    if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
#endif
    const unsigned logical = std::thread::hardware_concurrency();
    return logical > 0 ? static_cast<std::int32_t>(logical) : 1;
}

}  // namespace cv_llama::llama_cpp
