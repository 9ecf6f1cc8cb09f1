/*
 * Turns a Prompt into llama.cpp token ids and a token id back into its bytes. SpecialTokens
 * collects the vocabulary's control, user-defined and unknown tokens once, longest text first.
 * tokenize splits each special piece with them, gives each matched special its own id, and
 * tokenizes the text between specials as plain text through append_tokens. Plain prompt pieces are
 * never split, so marker text inside a message cannot become a control token.
 */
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
    // A null buffer of capacity 0 asks only for the count: llama_tokenize returns minus the number
    // of tokens needed, and INT32_MIN when that count overflows.
    const std::int32_t first = llama_tokenize(&vocab, text.c_str(), length, nullptr, 0, false, false);
    if (first == std::numeric_limits<std::int32_t>::min()) return fail("prompt tokenization overflowed");
    if (first == 0) return {};
    const std::int32_t capacity = first < 0 ? -first : first;
    const std::size_t before = tokens.size();
    tokens.resize(before + static_cast<std::size_t>(capacity));
    const std::int32_t written =
        llama_tokenize(&vocab, text.c_str(), length, tokens.data() + before, capacity, false, false);
    if (written < 0) return fail("failed to tokenize prompt");
    // The second call may write fewer tokens than the first one counted, so the unused tail is cut
    // off.
    tokens.resize(before + static_cast<std::size_t>(std::min(capacity, written)));
    return {};
}

constexpr std::string_view spaces = " \t\n\v\f\r";

}  // namespace

SpecialTokens::SpecialTokens(const llama_vocab& vocab)
{
    constexpr auto special = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
    const std::int32_t count = llama_vocab_n_tokens(&vocab);
    for (llama_token token = 0; token < count; ++token) {
        const auto attributes = llama_vocab_get_attr(&vocab, token);
        const std::string_view text = llama_vocab_get_text(&vocab, token);
        if ((attributes & special) && !text.empty()) specials_.push_back({token, std::string(text), attributes});
    }
    // Longest text first, so split matches a long special before any shorter one its text
    // contains; the sort is stable, so equal lengths keep vocabulary order.
    std::ranges::stable_sort(specials_, std::greater{}, [](const Special& s) { return s.text.size(); });
}

std::vector<SpecialTokens::Fragment> SpecialTokens::split(std::string_view text) const
{
    std::vector<Fragment> fragments = {{std::string(text)}};
    for (const Special& special : specials_) {
        std::vector<Fragment> next;
        for (Fragment& fragment : fragments) {
            // Fragments already matched to a token pass through, so a later, shorter special never
            // matches inside one.
            if (fragment.token != LLAMA_TOKEN_NULL) {
                next.push_back(std::move(fragment));
                continue;
            }
            std::string_view rest = fragment.text;
            for (auto at = rest.find(special.text); at != std::string_view::npos; at = rest.find(special.text)) {
                std::string_view left = rest.substr(0, at);
                // LSTRIP drops the whitespace before the special; when `left` is all whitespace,
                // find_last_not_of gives npos and npos + 1 wraps to 0, leaving it empty.
                if (special.attributes & LLAMA_TOKEN_ATTR_LSTRIP)
                    left = left.substr(0, left.find_last_not_of(spaces) + 1);
                if (!left.empty()) next.push_back({std::string(left)});
                next.push_back({special.text, special.token});
                rest = rest.substr(at + special.text.size());
                // RSTRIP drops the whitespace after it; min keeps an all-whitespace rest from
                // being cut past its end, so it is removed whole.
                if (special.attributes & LLAMA_TOKEN_ATTR_RSTRIP)
                    rest.remove_prefix(std::min(rest.find_first_not_of(spaces), rest.size()));
            }
            if (!rest.empty()) next.push_back({std::string(rest)});
        }
        fragments = std::move(next);
    }
    return fragments;
}

cv_common::Result<std::vector<llama_token>> tokenize(const llama_model& model, const SpecialTokens& specials,
                                                     const Prompt& prompt)
{
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    if (vocab == nullptr) return fail("failed to access llama.cpp vocabulary");
    if (auto status = check_no_nul(prompt.text()); !status) return std::unexpected(status.error());

    std::vector<llama_token> tokens;
    if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
    std::string text;  // the text since the last special token
    // Flushed before each special token so token order follows text order; the run is cleared even
    // when tokenizing fails.
    const auto flush_text = [&]() -> cv_common::Status {
        auto added = append_tokens(*vocab, text, tokens);
        text.clear();
        return added;
    };
    for (const PromptPiece& piece : prompt.pieces) {
        if (!piece.special) {
            text += piece.text;
            continue;
        }
        // Marker text that is no token of this vocabulary stays text, e.g. "<|im_start|>" without
        // such a token is tokenized together with the text around it.
        for (const SpecialTokens::Fragment& fragment : specials.split(piece.text)) {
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
    // The final true asks for control tokens' text too; the bytes may end in the middle of a UTF-8
    // character, which Utf8Joiner handles.
    std::int32_t written =
        llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
    if (written < 0) {
        // A negative result is minus the size needed; INT32_MIN cannot be negated, so it fails
        // first.
        if (written == std::numeric_limits<std::int32_t>::min()) return out_of_range();
        buffer.assign(static_cast<std::size_t>(-written), '\0');
        written = llama_token_to_piece(&vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, true);
        if (written < 0) return fail("failed to convert token to text");
    }
    // A length beyond the buffer gives an empty string rather than a read past it.
    const auto length = static_cast<std::size_t>(written) <= buffer.size() ? static_cast<std::size_t>(written) : 0;
    return std::string(buffer.data(), length);
}

}  // namespace cv_llama::llama_cpp
