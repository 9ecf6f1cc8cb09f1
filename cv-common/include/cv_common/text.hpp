#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cv_common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is never trimmed into: trimming stops at the first byte that
// does not start a white-space character.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view text);

// What the bytes at `text[pos]` hold: a whole character; the start of one
// that `text` ends before; or bytes that start none, as many as some
// character could begin with (at least 1), which Unicode's "maximal subpart"
// practice replaces by one U+FFFD. Overlong forms, surrogates and values
// above U+10FFFF start none.
struct Utf8Sequence {
    enum class Kind { character, cut_short, invalid };
    Kind kind;
    std::size_t length;
    char32_t code_point = 0;  // of a character
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos);

// Decodes the UTF-8 scalar value at `text[pos]`; returns the code point and its
// length in bytes, or nothing when the bytes there are not valid UTF-8.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// UTF-8 that arrives in pieces (tokens, chunks of a stream), decoded into
// characters. Bytes that are not UTF-8 become U+FFFD, one per maximal
// subpart; a character cut short by the end of a piece waits for its rest in
// the next.
class Utf8Decoder {
public:
    // Calls `each(code_point, bytes)` for every character that `piece`, after
    // the bytes held back, completes; `bytes` is the character's own encoding,
    // or U+FFFD's for a replacement.
    template <class Each>
    void feed(std::string_view piece, Each&& each);
    // The bytes held back, a character the stream ended inside, as one U+FFFD.
    template <class Each>
    void finish(Each&& each);

    // The same, as text that is valid UTF-8.
    std::string feed(std::string_view piece);
    std::string finish();

    bool holds_bytes() const { return !held_.empty(); }

private:
    std::string held_;
};

// `bytes` as valid UTF-8, as a Utf8Decoder makes them on their own.
std::string decode_utf8_lossy(std::string_view bytes);

template <class Each>
void Utf8Decoder::feed(std::string_view piece, Each&& each)
{
    std::string joined;
    if (!held_.empty()) {
        joined = std::exchange(held_, {});
        joined.append(piece);
        piece = joined;
    }
    for (std::size_t at = 0; at < piece.size();) {
        const Utf8Sequence sequence = utf8_sequence(piece, at);
        switch (sequence.kind) {
            case Utf8Sequence::Kind::character:
                each(sequence.code_point, piece.substr(at, sequence.length));
                break;
            case Utf8Sequence::Kind::cut_short:
                held_.assign(piece.substr(at));
                return;
            case Utf8Sequence::Kind::invalid:
                each(U'\uFFFD', replacement_character);
                break;
        }
        at += sequence.length;
    }
}

template <class Each>
void Utf8Decoder::finish(Each&& each)
{
    if (held_.empty()) return;
    held_.clear();
    each(U'\uFFFD', replacement_character);
}

bool is_unicode_whitespace(char32_t code_point);

}  // namespace cv_common
