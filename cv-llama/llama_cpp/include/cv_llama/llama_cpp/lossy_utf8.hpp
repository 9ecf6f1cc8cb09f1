#pragma once

#include <string>
#include <string_view>

namespace cv_llama::llama_cpp {

// `bytes` as valid UTF-8: each maximal invalid or incomplete sequence becomes
// one U+FFFD. A token may end in the middle of a character; its text is still
// decoded on its own.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace cv_llama::llama_cpp
