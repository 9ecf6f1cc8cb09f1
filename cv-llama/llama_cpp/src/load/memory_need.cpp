/*
 * Estimates the memory a GGUF model will take once loaded, as its file size plus a KV cache sized
 * for the context ceiling it would get, and turns an estimate that exceeds available memory into a
 * coded refusal. memory_need reads the file size first and returns early when the file alone
 * cannot fit. Otherwise it reads only the header, derives KV bytes per position from the
 * architecture's keys, and asks context_ceiling for the ceiling from the trained length and from
 * how many positions fit in half the available memory after the file. memory_refusal queries
 * available memory again when called.
 */
#include "load/memory_need.hpp"

#include "cv_llama/model_pool.hpp"
#include "load/context_budget.hpp"
#include "load/gguf_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

namespace cv_llama::llama_cpp {
namespace {

// Keys and values of every layer in F16, as kv_bytes_per_position counts
// them for a loaded model.
std::uint64_t kv_bytes_per_position(const gguf_context& header)
{
    constexpr std::uint64_t f16_bytes = 2;
    const std::string arch = architecture(header);
    const std::uint64_t layers = number(header, arch + ".block_count").value_or(0);
    const std::uint64_t heads = number(header, arch + ".attention.head_count").value_or(0);
    const std::uint64_t kv_heads = number(header, arch + ".attention.head_count_kv").value_or(heads);
    // Without explicit key and value widths, each head gets an even share of the embedding, e.g.
    // 4096 / 32 heads = 128.
    const std::uint64_t split = heads > 0 ? number(header, arch + ".embedding_length").value_or(0) / heads : 0;
    const std::uint64_t widths = number(header, arch + ".attention.key_length").value_or(split) +
                                 number(header, arch + ".attention.value_length").value_or(split);
    // With 32 layers, 8 KV heads and widths 128 + 128 this is 32 × 8 × 256 × 2 = 131072 bytes; a
    // missing block or head count makes it 0.
    return layers * kv_heads * widths * f16_bytes;
}

}  // namespace

cv_common::Result<MemoryNeed> memory_need(const std::string& model_path, const cv_config::LlamaSettings& settings)
{
    const std::string failure = "failed to load GGUF model: " + model_path;
    std::error_code error;
    const std::uint64_t file_bytes = std::filesystem::file_size(model_path, error);
    if (error) return cv_common::fail(cv_common::Error(failure, cv_common::Error(error.message())));
    // Refused on its size alone; the header need not be read.
    const auto available = available_memory();
    // A KV cache of 0 leaves the total equal to the file size, which memory_refusal still finds
    // too large.
    if (available && file_bytes > *available) return MemoryNeed{file_bytes, 0};

    const GgufPtr header = open_gguf(model_path);
    if (!header) return cv_common::fail(cv_common::Error(failure, cv_common::Error("no readable GGUF header")));

    // The ceiling as the runtime will choose it at load.
    const std::uint64_t per_position = kv_bytes_per_position(*header);
    std::optional<std::int32_t> fitting;
    if (available) {
        // The cache budget is half the available memory less the file; it goes negative when the
        // file takes more than half, and positions_within receives it as it is.
        fitting = positions_within(static_cast<std::int64_t>(*available / 2) - static_cast<std::int64_t>(file_bytes),
                                   per_position);
    }
    // Clamped to INT32_MAX before narrowing; a missing key gives 0.
    const auto trained = static_cast<std::int32_t>(
        std::min<std::uint64_t>(number(*header, architecture(*header) + ".context_length").value_or(0), INT32_MAX));
    const std::int32_t ceiling = context_ceiling(settings.context_ceiling, trained, fitting);
    return MemoryNeed{file_bytes, per_position * static_cast<std::uint64_t>(ceiling)};
}

std::optional<cv_common::Error> memory_refusal(std::string_view model_id, const MemoryNeed& need)
{
    const auto available = available_memory();
    // Unknown available memory never refuses.
    if (!available || need.total() <= *available) return std::nullopt;
    return cv_common::Error(fmt::format("model {} needs {} of memory (file {} plus KV cache {}), but only {} is "
                                        "available",
                                        model_id, size_text(need.total()), size_text(need.file_bytes),
                                        size_text(need.kv_cache_bytes), size_text(*available)))
        .with_code(std::string(model_too_large));
}

std::string size_text(std::uint64_t bytes)
{
    constexpr double mib = 1024.0 * 1024.0;
    const double size = static_cast<double>(bytes) / mib;
    // Below 1024 MiB the size prints in MiB, otherwise in GiB, each to one decimal: 19608371 bytes
    // is 18.7 MiB.
    return size < 1024.0 ? fmt::format("{:.1f} MiB", size) : fmt::format("{:.1f} GiB", size / 1024.0);
}

}  // namespace cv_llama::llama_cpp
