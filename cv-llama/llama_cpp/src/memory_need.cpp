/*
 * Estimates a GGUF model's memory need once loaded, as its file size plus a KV cache at the
 * context ceiling it would be given, and refuses a model whose need exceeds what is available.
 * Metadata is read straight from the header without loading tensor data, through local helpers
 * that find the architecture name and read whole-number keys. memory_need checks the file size
 * against available memory first and skips the header when the file alone is too large. The
 * per-position KV size, the trained context length and the positions that fit in half the memory
 * feed context_ceiling, and memory_refusal formats the sizes with size_text.
 */
#include "memory_need.hpp"

#include "context_budget.hpp"
#include "cv_llama/model_pool.hpp"

#include <fmt/format.h>
#include <gguf.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

namespace cv_llama::llama_cpp {
namespace {

// Releases the header through gguf_free on every return path.
struct GgufFree {
    void operator()(gguf_context* header) const { gguf_free(header); }
};

std::string architecture(const gguf_context& header)
{
    const std::int64_t key = gguf_find_key(&header, "general.architecture");
    // A missing key, or one that is not a string, yields an empty name, and the derived keys then
    // begin with a bare dot.
    if (key < 0 || gguf_get_kv_type(&header, key) != GGUF_TYPE_STRING) return "";
    return gguf_get_val_str(&header, key);
}

// A whole-number value; for a per-layer array, its largest element.
std::optional<std::uint64_t> number(const gguf_context& header, const std::string& name)
{
    const std::int64_t key = gguf_find_key(&header, name.c_str());
    // Absent keys give nothing, so each caller's value_or default applies.
    if (key < 0) return std::nullopt;
    switch (gguf_get_kv_type(&header, key)) {
        case GGUF_TYPE_UINT8:
            return gguf_get_val_u8(&header, key);
        case GGUF_TYPE_UINT16:
            return gguf_get_val_u16(&header, key);
        case GGUF_TYPE_UINT32:
            return gguf_get_val_u32(&header, key);
        case GGUF_TYPE_UINT64:
            return gguf_get_val_u64(&header, key);
        case GGUF_TYPE_INT32:
            // Negative signed values become 0 instead of wrapping.
            return static_cast<std::uint64_t>(std::max(0, gguf_get_val_i32(&header, key)));
        case GGUF_TYPE_ARRAY: {
            const auto type = gguf_get_arr_type(&header, key);
            // Only arrays of 32-bit elements are read, as unsigned 32-bit values.
            if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) return std::nullopt;
            const auto* values = static_cast<const std::uint32_t*>(gguf_get_arr_data(&header, key));
            const std::size_t count = gguf_get_arr_n(&header, key);
            // Per-layer counts such as {8, 8, 4} give 8; an empty array gives 0.
            return count == 0 ? 0 : *std::max_element(values, values + count);
        }
        // Floats, strings, booleans and the other integer widths yield nothing.
        default:
            return std::nullopt;
    }
}

// Keys and values of every layer in F16, as kv_bytes_per_position counts
// them for a loaded model.
std::uint64_t kv_bytes_per_position(const gguf_context& header)
{
    constexpr std::uint64_t f16_bytes = 2;
    const std::string arch = architecture(header);
    const std::uint64_t layers = number(header, arch + ".block_count").value_or(0);
    const std::uint64_t heads = number(header, arch + ".attention.head_count").value_or(0);
    const std::uint64_t kv_heads = number(header, arch + ".attention.head_count_kv").value_or(heads);
    // A missing embedding length, or no heads, leaves the fallback width at 0.
    const std::uint64_t split = heads > 0 ? number(header, arch + ".embedding_length").value_or(0) / heads : 0;
    const std::uint64_t widths = number(header, arch + ".attention.key_length").value_or(split) +
                                 number(header, arch + ".attention.value_length").value_or(split);
    // Bytes for one position across all layers: e.g. 32 layers × 8 KV heads × (128 + 128) × 2 =
    // 131072.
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
    // The header is not read here, and KV cache 0 keeps the total at the file size.
    if (available && file_bytes > *available) return MemoryNeed{file_bytes, 0};

    // no_alloc reads keys and tensor descriptions without tensor data, and a null ctx creates no
    // ggml context; a null result means the file could not be read as GGUF.
    const std::unique_ptr<gguf_context, GgufFree> header(
        gguf_init_from_file(model_path.c_str(), gguf_init_params{.no_alloc = true, .ctx = nullptr}));
    if (!header) return cv_common::fail(cv_common::Error(failure, cv_common::Error("no readable GGUF header")));

    // The ceiling as the runtime will choose it at load.
    const std::uint64_t per_position = kv_bytes_per_position(*header);
    std::optional<std::int32_t> fitting;
    if (available) {
        // Half the available memory, less the file, is the budget for the cache; a file over half
        // makes it negative.
        fitting = positions_within(static_cast<std::int64_t>(*available / 2) - static_cast<std::int64_t>(file_bytes),
                                   per_position);
    }
    // Values above INT32_MAX clamp before narrowing; a missing key gives 0.
    const auto trained = static_cast<std::int32_t>(
        std::min<std::uint64_t>(number(*header, architecture(*header) + ".context_length").value_or(0), INT32_MAX));
    const std::int32_t ceiling = context_ceiling(settings.context_ceiling, trained, fitting);
    // The product is in 64 bits: a ceiling of 4096 at 131072 bytes per position is 512 MiB of
    // cache.
    return MemoryNeed{file_bytes, per_position * static_cast<std::uint64_t>(ceiling)};
}

std::optional<cv_common::Error> memory_refusal(std::string_view model_id, const MemoryNeed& need)
{
    const auto available = available_memory();
    // Unknown available memory never leads to a refusal.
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
    // Under 1024 MiB the size prints in MiB, else in GiB, each to one decimal.
    return size < 1024.0 ? fmt::format("{:.1f} MiB", size) : fmt::format("{:.1f} GiB", size / 1024.0);
}

}  // namespace cv_llama::llama_cpp
