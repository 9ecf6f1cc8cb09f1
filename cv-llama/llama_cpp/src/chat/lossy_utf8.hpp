#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv_llama::llama_cpp {

// `bytes` as valid UTF-8: each maximal invalid or incomplete sequence becomes
// one U+FFFD. A token may end in the middle of a character; its text is still
// decoded on its own.
std::string decode_utf8_lossy(std::string_view bytes);

// Length of the start of a character that `bytes` ends in before its end; 0
// when `bytes` ends on a whole character or in bytes no character begins with.
std::size_t incomplete_utf8_suffix_len(std::string_view bytes);

// Decodes token texts whose characters may be split between tokens: the
// start of a character waits for the rest of it in the next text.
class Utf8Joiner {
public:
    // What `bytes`, after the bytes held back, make of whole characters.
    std::string push(std::string_view bytes);
    // The bytes held back, as replacement characters; nothing when none are.
    std::string flush();
    bool holds_bytes() const { return !held_.empty(); }

private:
    std::string held_;
};

}  // namespace cv_llama::llama_cpp
