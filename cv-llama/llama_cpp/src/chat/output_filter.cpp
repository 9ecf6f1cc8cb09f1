/*
 * Filters generated token texts for the ChatML layout before they reach the client. push appends
 * each text to pending_ and loops over it. Outside a reasoning block it looks for the earliest
 * opening tag or stop, which is either a fixed marker matched with A-Z folded or a request stop
 * string matched exactly. It releases the text before that point, then either enters reasoning or
 * ends the answer. Inside a block it looks only for the closing tag, and a tail that could still
 * grow into a marker waits in pending_ for the next text.
 */
#include "chat/output_filter.hpp"

#include <algorithm>
#include <array>

namespace cv_llama::llama_cpp {
namespace {

std::string ascii_lower(std::string_view text)
{
    // Only A-Z change and every byte keeps its place, so an offset found in the lowered copy is
    // the same offset in `text`; bytes of multi-byte characters pass through untouched.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// What may be held back outside a reasoning block: its opening tag and every stop marker.
constexpr auto answer_markers = [] {
    // The opening tag comes first, followed by each stop marker, so held_back keeps back a
    // possible `<think>` as well as a possible turn marker.
    std::array<std::string_view, std::size(stop_markers) + 1> markers{reasoning_open_tag};
    std::copy(std::begin(stop_markers), std::end(stop_markers), markers.begin() + 1);
    return markers;
}();
constexpr std::array<std::string_view, 1> reasoning_markers{reasoning_close_tag};

}  // namespace

std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle)
{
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
        // Continuation bytes cannot start a suffix, so a held tail never begins inside a
        // multi-byte character. Example: "Hi <Th" lowers to "hi <th", whose suffix from start 3
        // begins "<think>", so 3 is returned.
        if (is_utf8_continuation(lower[start])) continue;
        const std::string_view suffix = std::string_view(lower).substr(start);
        for (std::string_view marker : markers) {
            if (marker.starts_with(suffix)) return suffix.size();
        }
    }
    return 0;
}

std::optional<std::size_t> find_first(std::string_view text, std::span<const std::string> stops)
{
    std::optional<std::size_t> first;
    for (const std::string& stop : stops) {
        const std::size_t at = text.find(stop);
        if (at != std::string_view::npos && (!first || at < *first)) first = at;
    }
    return first;
}

std::size_t partial_stop_suffix_len(std::string_view text, std::span<const std::string> stops)
{
    std::size_t longest = 0;
    for (const std::string& stop : stops) {
        if (stop.empty()) continue;
        // A whole stop is left to find_first, so lengths start one byte short of it, and only
        // lengths above the best so far are tried. Example: with stop "END" and text "xxEN",
        // length 2 matches "EN" and gives 2.
        for (std::size_t length = std::min(stop.size() - 1, text.size()); length > longest; --length) {
            if (text.ends_with(std::string_view(stop).substr(0, length))) {
                longest = length;
                break;
            }
        }
    }
    return longest;
}

cv_common::Status OutputFilter::release(std::string_view piece)
{
    answer_.content.append(piece);
    return emit_(AnswerPiece{std::string(piece)});
}

cv_common::Status OutputFilter::release_reasoning(std::string_view piece)
{
    // Reasoning that is not kept is neither recorded in answer_ nor emitted; empty pieces are
    // skipped, so no empty stream piece goes out.
    if (!keep_reasoning_ || piece.empty()) return {};
    answer_.reasoning.append(piece);
    return emit_(AnswerPiece{{}, std::string(piece)});
}

std::optional<std::size_t> OutputFilter::find_stop(std::string_view text) const
{
    const auto marker = find_generation_stop(text);
    const auto stop = find_first(text, stops_);
    if (marker && stop) return std::min(*marker, *stop);
    return marker ? marker : stop;
}

std::size_t OutputFilter::held_back(std::string_view text) const
{
    return std::max(partial_marker_suffix_len(text, answer_markers), partial_stop_suffix_len(text, stops_));
}

cv_common::Result<bool> OutputFilter::push(std::string_view token_text)
{
    pending_.append(token_text);
    for (;;) {
        if (in_reasoning_) {
            // Inside a reasoning block, stop markers and stop strings are not looked for; only the
            // closing tag ends the block.
            const auto close = find_case_insensitive(pending_, reasoning_close_tag);
            if (close) {
                if (auto status = release_reasoning(std::string_view(pending_).substr(0, *close)); !status)
                    return std::unexpected(status.error());
                pending_.erase(0, *close + reasoning_close_tag.size());
                in_reasoning_ = false;
                // The text after the tag may open another block or hold a stop, so the loop runs
                // again on it.
                continue;
            }
            // Reasoning text goes as it comes; only a possible closing tag waits.
            const std::size_t held = partial_marker_suffix_len(pending_, reasoning_markers);
            if (auto status = release_reasoning(std::string_view(pending_).substr(0, pending_.size() - held)); !status)
                return std::unexpected(status.error());
            pending_.erase(0, pending_.size() - held);
            return false;
        }

        const auto open = find_case_insensitive(pending_, reasoning_open_tag);
        const auto stop = find_stop(pending_);
        if (!open && !stop) {
            const std::size_t held = held_back(pending_);
            // All of pending_ may still start a marker, e.g. "\nuse", so nothing is emitted yet.
            if (held == pending_.size()) return false;
            const std::string piece = pending_.substr(0, pending_.size() - held);
            pending_.erase(0, piece.size());
            if (auto status = release(piece); !status) return std::unexpected(status.error());
            return false;
        }
        // Whichever comes first wins; at an equal offset the stop wins.
        if (open && (!stop || *open < *stop)) {
            if (*open > 0) {
                if (auto status = release(std::string_view(pending_).substr(0, *open)); !status)
                    return std::unexpected(status.error());
            }
            pending_.erase(0, *open + reasoning_open_tag.size());
            in_reasoning_ = true;
            continue;
        }
        if (*stop > 0) {
            if (auto status = release(std::string_view(pending_).substr(0, *stop)); !status)
                return std::unexpected(status.error());
        }
        pending_.clear();
        return true;
    }
}

cv_common::Result<FilteredAnswer> OutputFilter::finish()
{
    // A held tail that never completed a marker goes out as content; inside an unclosed reasoning
    // block the tail is dropped.
    if (!in_reasoning_ && !pending_.empty()) {
        if (auto status = release(pending_); !status) return std::unexpected(status.error());
    }
    pending_.clear();
    return std::move(answer_);
}

}  // namespace cv_llama::llama_cpp
