#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cv_llama::llama_cpp {

// What tells one state of a model file from another: a file written anew, put
// in its place or cut short differs in one of these. Nothing when the file
// cannot be read.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace cv_llama::llama_cpp
