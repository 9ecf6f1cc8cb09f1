/*
 * Builds the start of a GGUF file in memory: the magic, version 3, two 64-bit counts both set to
 * 1, and one metadata pair whose string value names the architecture. The caller's bytes in rest
 * follow verbatim.
 */
#include "cv_testing/gguf_bytes.hpp"

#include <cstdint>
#include <cstring>

namespace cv_testing {

namespace {

// Copies the value's in-memory bytes, so numbers are written in host byte order.
template <class Number>
void append_number(std::string& out, Number value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

void append_string(std::string& out, std::string_view text)
{
    // A string is written as a 64-bit length followed by the raw bytes, with no terminator.
    append_number(out, std::uint64_t{text.size()});
    out += text;
}

}  // namespace

std::string gguf_bytes(std::string_view rest, std::string_view architecture)
{
    constexpr std::uint32_t string_type = 8;
    std::string out = "GGUF";
    append_number(out, std::uint32_t{3});
    append_number(out, std::uint64_t{1});
    append_number(out, std::uint64_t{1});
    append_string(out, "general.architecture");
    append_number(out, string_type);
    append_string(out, architecture);
    out += rest;
    return out;
}

}  // namespace cv_testing
