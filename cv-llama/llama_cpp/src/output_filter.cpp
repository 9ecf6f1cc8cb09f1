/*
 * Filters generated token text before it reaches the caller: text inside reasoning tags is
 * dropped, generation ends at the first stop marker, and any tail that could start a tag or marker
 * is held back until later tokens settle it. OutputFilter::push adds each token's text to a
 * pending buffer and loops, switching between answer and reasoning modes and releasing settled
 * text through the emitter; finish releases what remains outside reasoning. run_release_loop
 * drives one filter until the token source ends, a stop marker appears or an error occurs.
 */
#include "cv_llama/llama_cpp/output_filter.hpp"

#include <algorithm>
#include <array>

namespace cv_llama::llama_cpp {
namespace {

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// What may be held back outside a reasoning block: its opening tag and every stop marker.
constexpr auto answer_markers = [] {
    // Sized at compile time: the opening tag first, then every stop marker in order.
    std::array<std::string_view, std::size(stop_markers) + 1> markers{reasoning_open_tag};
    std::copy(std::begin(stop_markers), std::end(stop_markers), markers.begin() + 1);
    return markers;
}();
constexpr std::array<std::string_view, 1> reasoning_markers{reasoning_close_tag};

}  // namespace

std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle)
{
    // Only the text is lowered, so the needle must already be lowercase to match.
    const std::size_t at = ascii_lower(text).find(needle);
    if (at == std::string::npos) return std::nullopt;
    return at;
}

std::optional<std::size_t> find_generation_stop(std::string_view text)
{
    std::optional<std::size_t> first;
    for (std::string_view marker : stop_markers) {
        const auto at = find_case_insensitive(text, marker);
        if (at && (!first || *at < *first)) first = at;
    }
    return first;
}

std::size_t partial_marker_suffix_len(std::string_view text, std::span<const std::string_view> markers)
{
    const std::string lower = ascii_lower(text);
    // Trying from the front finds the longest suffix first.
    for (std::size_t start = 0; start < lower.size(); ++start) {
        // A suffix starts only at a character start, so the text released before it ends on a
        // character boundary.
        if (is_utf8_continuation(lower[start])) continue;
        const std::string_view suffix = std::string_view(lower).substr(start);
        for (std::string_view marker : markers) {
            // With a marker such as "<end>", the text "ab<en" returns 3 and holds "<en"; a whole
            // marker also matches, as starts_with accepts equality.
            if (marker.starts_with(suffix)) return suffix.size();
        }
    }
    return 0;
}

void emit_generated_text(std::string_view piece, std::string& output) { output.append(piece); }

cv_common::Status OutputFilter::release(std::string_view piece) { return emit_(piece, output_); }

cv_common::Result<bool> OutputFilter::push(std::string_view token_text)
{
    pending_.append(token_text);
    for (;;) {
        if (in_reasoning_) {
            const auto close = find_case_insensitive(pending_, reasoning_close_tag);
            if (close) {
                // Everything through the closing tag is discarded, and the loop rescans what is
                // left in answer mode.
                pending_.erase(0, *close + reasoning_close_tag.size());
                in_reasoning_ = false;
                continue;
            }
            // Reasoning text is dropped as it comes; only a possible closing tag waits.
            const std::size_t held = partial_marker_suffix_len(pending_, reasoning_markers);
            // Drops all reasoning text but the held suffix.
            pending_.erase(0, pending_.size() - held);
            return false;
        }

        const auto open = find_case_insensitive(pending_, reasoning_open_tag);
        const auto stop = find_generation_stop(pending_);
        if (!open && !stop) {
            const std::size_t held = partial_marker_suffix_len(pending_, answer_markers);
            // The whole buffer could still begin a marker, so nothing is released yet.
            if (held == pending_.size()) return false;
            const std::string piece = pending_.substr(0, pending_.size() - held);
            pending_.erase(0, piece.size());
            if (auto status = release(piece); !status) return std::unexpected(status.error());
            return false;
        }
        // An opening tag before any stop marker starts reasoning after the text ahead of it is
        // released.
        if (open && (!stop || *open < *stop)) {
            if (*open > 0) {
                if (auto status = release(std::string_view(pending_).substr(0, *open)); !status)
                    return std::unexpected(status.error());
            }
            pending_.erase(0, *open + reasoning_open_tag.size());
            in_reasoning_ = true;
            continue;
        }
        // A stop marker comes first: the text before it is released, the marker and everything
        // after it are dropped, and true tells the caller to stop.
        if (*stop > 0) {
            if (auto status = release(std::string_view(pending_).substr(0, *stop)); !status)
                return std::unexpected(status.error());
        }
        pending_.clear();
        return true;
    }
}

cv_common::Result<std::string> OutputFilter::finish()
{
    // Text pending inside an unclosed reasoning block is dropped, while a held partial marker
    // outside one is released as plain text.
    if (!in_reasoning_ && !pending_.empty()) {
        if (auto status = release(pending_); !status) return std::unexpected(status.error());
    }
    pending_.clear();
    return take_output();
}

cv_common::Result<std::string> run_release_loop(const TokenTexts& next_text, Emitter emit)
{
    OutputFilter filter(std::move(emit));
    for (;;) {
        auto text = next_text();
        if (!text) return std::unexpected(text.error());
        // An empty optional from the source means generation ended on its own.
        if (!*text) return filter.finish();
        const auto stopped = filter.push(**text);
        if (!stopped) return std::unexpected(stopped.error());
        // After a stop the buffer is already empty, so the output is taken without finish.
        if (*stopped) return filter.take_output();
    }
}

}  // namespace cv_llama::llama_cpp
