/*
 * Reads GGUF header values without loading the model: open_gguf opens a file for its metadata
 * alone, and the getters find a key and return its value only when the stored type matches,
 * falling back to empty or nothing otherwise. token_text chains number with the tokenizer's token
 * list to turn a token id key into its text.
 */
#include "load/gguf_metadata.hpp"

#include <algorithm>

namespace cv_llama::llama_cpp {

GgufPtr open_gguf(const std::string& path)
{
    // With no ggml context requested, tensor data is not read.
    return GgufPtr(gguf_init_from_file(path.c_str(), gguf_init_params{.no_alloc = true, .ctx = nullptr}));
}

std::string architecture(const gguf_context& header)
{
    const std::int64_t key = gguf_find_key(&header, "general.architecture");
    if (key < 0 || gguf_get_kv_type(&header, key) != GGUF_TYPE_STRING) return "";
    return gguf_get_val_str(&header, key);
}

std::optional<std::uint64_t> number(const gguf_context& header, const std::string& name)
{
    const std::int64_t key = gguf_find_key(&header, name.c_str());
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
            // A negative signed value reads as 0.
            return static_cast<std::uint64_t>(std::max(0, gguf_get_val_i32(&header, key)));
        case GGUF_TYPE_ARRAY: {
            const auto type = gguf_get_arr_type(&header, key);
            if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) return std::nullopt;
            const auto* values = static_cast<const std::uint32_t*>(gguf_get_arr_data(&header, key));
            const std::size_t count = gguf_get_arr_n(&header, key);
            // An array, such as one value per layer, gives its largest entry; an empty one gives
            // 0.
            return count == 0 ? 0 : *std::max_element(values, values + count);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::string> text(const gguf_context& header, const std::string& name)
{
    const std::int64_t key = gguf_find_key(&header, name.c_str());
    if (key < 0 || gguf_get_kv_type(&header, key) != GGUF_TYPE_STRING) return std::nullopt;
    return gguf_get_val_str(&header, key);
}

std::string token_text(const gguf_context& header, const std::string& name)
{
    const auto id = number(header, name);
    const std::int64_t tokens = gguf_find_key(&header, "tokenizer.ggml.tokens");
    if (!id || tokens < 0 || gguf_get_kv_type(&header, tokens) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(&header, tokens) != GGUF_TYPE_STRING || *id >= gguf_get_arr_n(&header, tokens)) {
        // A missing id key, a missing or non-string token list, or an id past its end all give an
        // empty string.
        return "";
    }
    return gguf_get_arr_str(&header, tokens, *id);
}

}  // namespace cv_llama::llama_cpp
