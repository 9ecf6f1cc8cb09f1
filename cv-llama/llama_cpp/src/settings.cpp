/*
 * Turns optional setting strings, such as environment values, into the runtime's numbers and
 * flags. Each setting falls back to its default when the value is missing, unparseable or out of
 * range. The default thread count comes from the count of physical cores.
 */
#include "cv_llama/llama_cpp/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace cv_llama::llama_cpp {

// Only a whole, in-range decimal is accepted. "+5" gives 5; "+-5", "12x", "+" and values beyond
// int32 give nothing.
std::optional<std::int32_t> parse_int32(std::string_view text)
{
    // from_chars takes a minus sign but not a plus sign.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int32_t gpu_layers_setting(std::optional<std::string_view> value)
{
    constexpr std::int32_t all_layers = 99;
    // A missing or unreadable value gives 99. A negative number parses and is returned as it
    // stands.
    if (!value) return all_layers;
    return parse_int32(*value).value_or(all_layers);
}

std::int32_t thread_count_setting(std::optional<std::string_view> value, std::int32_t physical_cores)
{
    if (value) {
        // Zero or a negative count falls back to the core count.
        if (const auto threads = parse_int32(*value); threads && *threads > 0) return *threads;
    }
    return physical_cores;
}

std::int32_t context_ceiling_setting(std::optional<std::string_view> value, std::int32_t trained,
                                     std::optional<std::int32_t> fits_in_memory)
{
    if (value) {
        if (const auto positions = parse_int32(*value); positions && *positions > 0) return *positions;
    }
    // Without a usable value, the smaller limit wins: trained 8192 with room for 4096 gives 4096.
    return std::min(trained, fits_in_memory.value_or(trained));
}

std::int32_t idle_seconds_setting(std::optional<std::string_view> value)
{
    constexpr std::int32_t five_minutes = 300;
    if (value) {
        // Zero is accepted here, unlike for threads; a negative value gives five minutes.
        if (const auto seconds = parse_int32(*value); seconds && *seconds >= 0) return *seconds;
    }
    return five_minutes;
}

// Only the exact text "0" turns the cache off. A missing value compares unequal to "0", so the
// cache stays on.
bool prompt_cache_setting(std::optional<std::string_view> value) { return value != "0"; }

std::int32_t physical_core_count()
{
#if defined(__APPLE__)
    std::int32_t cores = 0;
    std::size_t size = sizeof(cores);
    // Performance cores first, then all physical cores.
    if (sysctlbyname("hw.perflevel0.physicalcpu", &cores, &size, nullptr, 0) == 0 && cores > 0) return cores;
    if (sysctlbyname("hw.physicalcpu", &cores, &size, nullptr, 0) == 0 && cores > 0) return cores;
#else
    // Logical CPUs that share a core list the same siblings.
    std::set<std::string> cores;
    // Counting stops at the first CPU number whose file cannot be opened.
    for (unsigned cpu = 0;; ++cpu) {
        std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!siblings) break;
        cores.emplace(std::istreambuf_iterator<char>(siblings), std::istreambuf_iterator<char>());
    }
    if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
#endif
    const unsigned logical = std::thread::hardware_concurrency();
    // If the standard library cannot tell either, the count is 1.
    return logical > 0 ? static_cast<std::int32_t>(logical) : 1;
}

std::optional<std::string_view> environment_value(const char* name)
{
    // The view points into the environment's own storage and is only as lasting as that storage.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace cv_llama::llama_cpp
