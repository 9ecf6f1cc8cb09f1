#pragma once

#include "cv_common/error.hpp"

#include <cstdint>
#include <string>

namespace cv_models {

// What the start of a GGUF file says about the model in it.
struct GgufHeader {
    std::uint32_t version = 0;
    std::uint64_t tensor_count = 0;
    std::uint64_t metadata_count = 0;
    // The value of "general.architecture", such as "llama".
    std::string architecture;
};

// Reads the header of the open file `fd`, `size` bytes long, and walks its
// metadata: the magic "GGUF", version 2 or 3, at least one tensor, metadata
// entries of known types that end inside the file, and a string
// "general.architecture". Anything else fails with what was found, such as
// "not a GGUF file: it starts with `<!DOCTYPE html>\n`"; bytes from the file
// are shown escaped, never raw. Reads with pread, so the file offset stays
// where it was.
cv_common::Result<GgufHeader> read_gguf_header(int fd, std::uint64_t size);

}  // namespace cv_models
