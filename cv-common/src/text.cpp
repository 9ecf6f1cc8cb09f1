/*
 * UTF-8 and white-space helpers. utf8_sequence classifies the sequence at a position as a whole
 * character, an invalid run, or a sequence cut short by the end of the text; decode_utf8,
 * validation and trimming all build on it. Trimming moves by whole characters, forward from the
 * start and backward from the end, and stops at the first character that is not white space or
 * cannot be decoded.
 */
#include "cv_common/text.hpp"

namespace cv_common {

bool is_unicode_whitespace(char32_t c)
{
    // The set matches Unicode's White_Space property, with U+2000 to U+200A covered by the default
    // branch.
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // Requires pos < text.size(). An ASCII byte is its own code point.
    if (lead < 0x80) return {Utf8Sequence::Kind::character, 1, lead};

    std::size_t length;
    char32_t code_point;
    // Leads C0 and C1 could only form overlong two-byte forms, and F5 to FF would exceed U+10FFFF.
    // These leads, like stray continuation bytes 80 to BF, fall through as invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return {Utf8Sequence::Kind::invalid, 1};
    }
    // The second byte's range is narrower after some leads: it rules out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (std::size_t i = 1; i < length; ++i) {
        // Text that ends mid-sequence is reported as cut short, with the count of bytes present,
        // and is kept apart from invalid.
        if (pos + i == text.size()) return {Utf8Sequence::Kind::cut_short, i};
        const unsigned char next = byte(pos + i);
        // The length counts only the bytes before the bad one: E2 28 gives invalid with length 1,
        // so 28 starts the next scan.
        if (next < low || next > high) return {Utf8Sequence::Kind::invalid, i};
        // Each continuation byte adds six bits. For E2 82 AC, the value goes 0x2, then 0x82, then
        // 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
        // Only the second byte has a narrowed range; the later bytes take the full 80 to BF range.
        low = 0x80;
        high = 0xBF;
    }
    return {Utf8Sequence::Kind::character, length, code_point};
}

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos)
{
    const Utf8Sequence sequence = utf8_sequence(text, pos);
    if (sequence.kind != Utf8Sequence::Kind::character) return std::nullopt;
    return DecodedChar{sequence.code_point, sequence.length};
}

std::string Utf8Decoder::feed(std::string_view piece)
{
    std::string text;
    text.reserve(piece.size());
    feed(piece, [&text](char32_t, std::string_view bytes) { text.append(bytes); });
    return text;
}

std::string Utf8Decoder::finish()
{
    std::string text;
    finish([&text](char32_t, std::string_view bytes) { text.append(bytes); });
    return text;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    Utf8Decoder decoder;
    std::string text = decoder.feed(bytes);
    return text + decoder.finish();
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

namespace {

// Length of the white-space character that ends at `end`, or 0.
std::size_t whitespace_ending_at(std::string_view text, std::size_t end)
{
    // Scans back up to four bytes, skipping continuation bytes, and the first lead byte found
    // decides the result.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const std::size_t start = end - length;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        const auto decoded = decode_utf8(text, start);
        // The character must end exactly at `end`, or nothing is trimmed. U+3000 is E3 80 80: at
        // length 3 the lead E3 decodes to a length of 3, so it matches.
        return decoded && decoded->length == length && is_unicode_whitespace(decoded->code_point) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_utf8(text, begin);
        if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    // end never drops below begin, so text made only of white space trims to an empty view.
    while (end > begin) {
        const std::size_t length = whitespace_ending_at(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace cv_common
