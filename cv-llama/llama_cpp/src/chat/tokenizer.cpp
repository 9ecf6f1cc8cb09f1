#include "chat/tokenizer.hpp"

#include <algorithm>
#include <functional>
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

namespace {

// Appends the tokens of `text` alone, without start or end tokens and with
// its control-token text taken as text.
cv_common::Status append_tokens(const llama_vocab& vocab, const std::string& text, std::vector<llama_token>& tokens)
{
    if (text.size() > int32_max) return out_of_range();
    const auto length = static_cast<std::int32_t>(text.size());
    const std::int32_t first = llama_tokenize(&vocab, text.c_str(), length, nullptr, 0, false, false);
    if (first == std::numeric_limits<std::int32_t>::min()) return fail("prompt tokenization overflowed");
    if (first == 0) return {};
    const std::int32_t capacity = first < 0 ? -first : first;
    const std::size_t before = tokens.size();
    tokens.resize(before + static_cast<std::size_t>(capacity));
    const std::int32_t written =
        llama_tokenize(&vocab, text.c_str(), length, tokens.data() + before, capacity, false, false);
    if (written < 0) return fail("failed to tokenize prompt");
    tokens.resize(before + static_cast<std::size_t>(std::min(capacity, written)));
    return {};
}

// Text, or a special token found in it.
struct Fragment {
    std::string text;
    llama_token token = LLAMA_TOKEN_NULL;
};

// The vocabulary's special tokens (control, user-defined and unknown), found
// in text as llama.cpp finds them when it parses special tokens: each in
// turn, longest first, in the text that earlier ones left; whitespace beside
// one that strips it is dropped.
class SpecialTokens {
public:
    explicit SpecialTokens(const llama_vocab& vocab) : vocab_(vocab)
    {
        constexpr auto special = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
        const std::int32_t count = llama_vocab_n_tokens(&vocab);
        for (llama_token token = 0; token < count; ++token) {
            if (llama_vocab_get_attr(&vocab, token) & special) tokens_.push_back(token);
        }
        std::ranges::stable_sort(tokens_, std::greater{}, [&](llama_token token) { return length(token); });
    }

    std::vector<Fragment> split(std::string_view text) const
    {
        std::vector<Fragment> fragments = {{std::string(text)}};
        for (const llama_token token : tokens_) {
            const std::string_view name = llama_vocab_get_text(&vocab_, token);
            if (name.empty()) continue;
            const auto attributes = llama_vocab_get_attr(&vocab_, token);
            std::vector<Fragment> next;
            for (Fragment& fragment : fragments) {
                if (fragment.token != LLAMA_TOKEN_NULL) {
                    next.push_back(std::move(fragment));
                    continue;
                }
                std::string_view rest = fragment.text;
                for (auto at = rest.find(name); at != std::string_view::npos; at = rest.find(name)) {
                    std::string_view left = rest.substr(0, at);
                    if (attributes & LLAMA_TOKEN_ATTR_LSTRIP) left = left.substr(0, left.find_last_not_of(spaces) + 1);
                    if (!left.empty()) next.push_back({std::string(left)});
                    next.push_back({std::string(name), token});
                    rest = rest.substr(at + name.size());
                    if (attributes & LLAMA_TOKEN_ATTR_RSTRIP)
                        rest.remove_prefix(std::min(rest.find_first_not_of(spaces), rest.size()));
                }
                if (!rest.empty()) next.push_back({std::string(rest)});
            }
            fragments = std::move(next);
        }
        return fragments;
    }

private:
    static constexpr std::string_view spaces = " \t\n\v\f\r";

    std::size_t length(llama_token token) const
    {
        return std::string_view(llama_vocab_get_text(&vocab_, token)).size();
    }

    const llama_vocab& vocab_;
    std::vector<llama_token> tokens_;
};

}  // namespace

cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, const Prompt& prompt)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    if (auto status = check_no_nul(prompt.text()); !status) return std::unexpected(status.error());

    std::vector<llama_token> tokens;
    if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
    std::string text;  // the text since the last special token
    const auto flush_text = [&]() -> cv_common::Status {
        auto added = append_tokens(*vocab, text, tokens);
        text.clear();
        return added;
    };
    const SpecialTokens specials(*vocab);
    for (const PromptPiece& piece : prompt.pieces) {
        if (!piece.special) {
            text += piece.text;
            continue;
        }
        for (const Fragment& fragment : specials.split(piece.text)) {
            if (fragment.token == LLAMA_TOKEN_NULL) {
                text += fragment.text;
                continue;
            }
            if (auto added = flush_text(); !added) return std::unexpected(added.error());
            tokens.push_back(fragment.token);
        }
    }
    if (auto added = flush_text(); !added) return std::unexpected(added.error());
    if (llama_vocab_get_add_eos(vocab)) tokens.push_back(llama_vocab_eos(vocab));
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
