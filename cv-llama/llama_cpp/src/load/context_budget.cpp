/*
 * Estimates how many context positions a model's KV cache can take in the memory at hand.
 * kv_bytes_per_position reads layer and head counts, with head widths from the GGUF metadata,
 * available_memory asks the OS, and positions_within turns a byte budget into a rounded count that
 * context_ceiling weighs against the training context and any configured value.
 */
#include "load/context_budget.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#if defined(__APPLE__)
#include <mach/mach.h>
#endif

namespace cv_llama::llama_cpp {
namespace {

constexpr std::int32_t position_step = 256;
constexpr std::int32_t fewest_positions = 512;

std::optional<std::string> metadata(const llama_model& model, const std::string& key)
{
    std::array<char, 256> value{};
    if (llama_model_meta_val_str(&model, key.c_str(), value.data(), value.size()) < 0) return std::nullopt;
    // Only a missing key, signalled by a negative return, gives no value.
    return std::string(value.data());
}

// A head's width for keys or values: the model says so when it differs from
// the embedding split across the heads.
std::uint64_t head_width(const llama_model& model, const std::string& architecture, const char* which)
{
    if (const auto stated = metadata(model, architecture + ".attention." + which + "_length")) {
        std::uint64_t width = 0;
        const auto [end, error] = std::from_chars(stated->data(), stated->data() + stated->size(), width);
        // A stated width counts only if it parses whole and is positive; otherwise the split below
        // is used.
        if (error == std::errc{} && end == stated->data() + stated->size() && width > 0) return width;
    }
    const std::int32_t heads = llama_model_n_head(&model);
    // For instance an embedding of 4096 over 32 heads gives 128; a model reporting no heads gets
    // width 0.
    return heads > 0 ? static_cast<std::uint64_t>(llama_model_n_embd(&model) / heads) : 0;
}

}  // namespace

std::uint64_t kv_bytes_per_position(const llama_model& model)
{
    constexpr std::uint64_t f16_bytes = 2;
    const std::string architecture = metadata(model, "general.architecture").value_or("");
    const auto layers = static_cast<std::uint64_t>(std::max(0, llama_model_n_layer(&model)));
    const auto kv_heads = static_cast<std::uint64_t>(std::max(0, llama_model_n_head_kv(&model)));
    const std::uint64_t widths = head_width(model, architecture, "key") + head_width(model, architecture, "value");
    // E.g. 32 layers × 8 KV heads × (128 + 128) × 2 bytes = 131072 bytes a position.
    return layers * kv_heads * widths * f16_bytes;
}

std::optional<std::uint64_t> available_memory()
{
#if defined(__APPLE__)
    vm_statistics64_data_t pages{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&pages), &count) !=
        KERN_SUCCESS)
        return std::nullopt;
    const std::uint64_t free_pages =
        static_cast<std::uint64_t>(pages.free_count) + pages.inactive_count + pages.purgeable_count;
    return free_pages * static_cast<std::uint64_t>(vm_kernel_page_size);
#else
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (!line.starts_with("MemAvailable:")) continue;
        // 13 skips the "MemAvailable:" label; the value that follows is in KiB.
        std::istringstream fields(line.substr(13));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
    }
    // No such line, or an unreadable file, gives nothing.
    return std::nullopt;
#endif
}

std::int32_t positions_within(std::int64_t budget, std::uint64_t per_position)
{
    constexpr auto unbounded = std::numeric_limits<std::int32_t>::max();
    if (per_position == 0) return unbounded;
    if (budget <= 0) return fewest_positions;
    const std::uint64_t fitting = static_cast<std::uint64_t>(budget) / per_position;
    const auto positions = static_cast<std::int32_t>(std::min<std::uint64_t>(fitting, unbounded));
    // E.g. 200000000 bytes at 131072 a position fit 1525, rounded down to 1280; 100000000 bytes
    // fit 762, which rounds to 512 and meets the floor.
    return std::max(fewest_positions, positions / position_step * position_step);
}

std::int32_t context_ceiling(std::optional<std::int32_t> configured, std::int32_t trained,
                             std::optional<std::int32_t> fits_in_memory)
{
    if (configured) return *configured;
    // A configured value wins even above the training context; otherwise 8192 trained and 32768
    // fitting give 8192.
    return std::min(trained, fits_in_memory.value_or(trained));
}

}  // namespace cv_llama::llama_cpp
