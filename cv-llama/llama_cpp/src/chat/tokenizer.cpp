#include "chat/tokenizer.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::fail;

constexpr std::size_t first_piece_buffer_size = 256;
constexpr auto int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

std::unexpected<cv_common::Error> out_of_range() { return fail("out of range integral type conversion attempted"); }

}  // namespace

cv_common::Status check_no_nul(std::string_view text)
{
    if (const auto at = text.find('\0'); at != std::string_view::npos)
        return fail("nul byte found in provided data at position: " + std::to_string(at));
    return {};
}

cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, std::string_view text)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    if (auto status = check_no_nul(text); !status) return std::unexpected(status.error());
    if (text.size() > int32_max) return out_of_range();
    const std::string terminated(text);
    const auto length = static_cast<std::int32_t>(terminated.size());

    const std::int32_t first = llama_tokenize(vocab, terminated.c_str(), length, nullptr, 0, true, true);
    if (first == std::numeric_limits<std::int32_t>::min()) return fail("prompt tokenization overflowed");
    if (first == 0) return std::vector<llama_token>{};
    const std::int32_t capacity = first < 0 ? -first : first;
    std::vector<llama_token> tokens(static_cast<std::size_t>(capacity));
    const std::int32_t written = llama_tokenize(vocab, terminated.c_str(), length, tokens.data(), capacity, true, true);
    if (written < 0) return fail("failed to tokenize prompt");
    tokens.resize(static_cast<std::size_t>(std::min(capacity, written)));
    return tokens;
}

cv_common::Result<std::string> token_bytes(const llama_vocab& vocab, llama_token token)
{
    std::vector<char> buffer(first_piece_buffer_size);
    std::int32_t written =
        llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
    if (written < 0) {
        if (written == std::numeric_limits<std::int32_t>::min()) return out_of_range();
        buffer.assign(static_cast<std::size_t>(-written), '\0');
        written = llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
        if (written < 0) return fail("failed to convert token to text");
    }
    const auto length = static_cast<std::size_t>(written) <= buffer.size() ? static_cast<std::size_t>(written) : 0;
    return std::string(buffer.data(), length);
}

}  // namespace cv_llama::llama_cpp
