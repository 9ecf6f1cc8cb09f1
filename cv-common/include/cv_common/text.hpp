#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv_common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is never trimmed into: trimming stops at the first byte that
// does not start a white-space character.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Decodes the UTF-8 scalar value at `text[pos]`; returns the code point and its
// length in bytes, or nothing when the bytes there are not valid UTF-8.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

bool is_unicode_whitespace(char32_t code_point);

}  // namespace cv_common
