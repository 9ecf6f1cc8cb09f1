#pragma once

#include <string>
#include <string_view>

namespace cv_testing {

// The smallest file the model library takes for a GGUF model: the magic,
// version 3, one tensor, and the one metadata entry "general.architecture"
// set to `architecture`, then `rest` as it is. No runtime could load it; use
// the generated test model for that.
std::string gguf_bytes(std::string_view rest = "", std::string_view architecture = "llama");

}  // namespace cv_testing
