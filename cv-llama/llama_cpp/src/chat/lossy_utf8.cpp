/*
 * Turns raw bytes into valid UTF-8, writing U+FFFD for each malformed sequence. sequence_length
 * judges the sequence at one position from its lead byte and the range allowed for each following
 * byte. decode_utf8_lossy steps through the bytes with it. Utf8Joiner holds back an unfinished
 * trailing character between pushes, so a character split across chunks is joined rather than
 * replaced; flush decodes whatever is left.
 */
#include "chat/lossy_utf8.hpp"

#include <cstddef>

namespace cv_llama::llama_cpp {
namespace {

struct Range {
    unsigned char low;
    unsigned char high;
};

// How many bytes at `bytes[pos]` form a valid character (then `complete` is
// set), or else the length of the longest valid-looking prefix (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t pos, bool& complete)
{
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    complete = true;
    if (lead < 0x80) return 1;

    std::size_t continuation_count = 0;
    Range second{0x80, 0xBF};
    // C0, C1, F5 to FF and stray continuation bytes never lead, so they fall to the else branch as
    // one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_count = 2;
        // Per the UTF-8 standard, E0 and F0 narrow the second byte to exclude overlong forms, ED
        // excludes surrogates, and F4 excludes values above U+10FFFF.
        if (lead == 0xE0) second = {0xA0, 0xBF};
        if (lead == 0xED) second = {0x80, 0x9F};
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_count = 3;
        if (lead == 0xF0) second = {0x90, 0xBF};
        if (lead == 0xF4) second = {0x80, 0x8F};
    } else {
        complete = false;
        return 1;
    }
    for (std::size_t i = 1; i <= continuation_count; ++i) {
        const Range range = i == 1 ? second : Range{0x80, 0xBF};
        if (pos + i >= bytes.size()) {
            complete = false;
            return i;
        }
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        // The offending byte is not consumed: for E2 41, E2 alone becomes U+FFFD and 41 is then
        // decoded as 'A'.
        if (byte < range.low || byte > range.high) {
            complete = false;
            return i;
        }
    }
    return continuation_count + 1;
}

}  // namespace

std::size_t incomplete_utf8_suffix_len(std::string_view bytes)
{
    // A character has at most four bytes, so its start lies among the last three.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t pos = bytes.size() - back;
        // Continuation bytes are passed over while looking back for a lead.
        if ((static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80) continue;
        bool complete = false;
        const std::size_t length = sequence_length(bytes, pos, complete);
        // Cut short by the end of the bytes, not by a wrong byte.
        return !complete && pos + length == bytes.size() && static_cast<unsigned char>(bytes[pos]) >= 0xC2 ? back : 0;
    }
    return 0;
}

std::string Utf8Joiner::push(std::string_view bytes)
{
    held_.append(bytes);
    const std::size_t keep = incomplete_utf8_suffix_len(held_);
    // Only the complete prefix is decoded; the held-back tail waits for the next push or for
    // flush.
    std::string text = decode_utf8_lossy(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
    return text;
}

std::string Utf8Joiner::flush()
{
    std::string text = decode_utf8_lossy(held_);
    held_.clear();
    return text;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        bool complete = false;
        const std::size_t length = sequence_length(bytes, pos, complete);
        if (complete) {
            text.append(bytes.substr(pos, length));
        } else {
            // One replacement per invalid prefix, not one per byte.
            text.append("\xEF\xBF\xBD");
        }
        pos += length;
    }
    return text;
}

}  // namespace cv_llama::llama_cpp
