/*
 * Reads a file's device, inode, size and modification time through stat, so a caller can tell
 * whether the file at a path was replaced or changed. It gives nothing when stat fails.
 */
#include "cv_llama/llama_cpp/file_stamp.hpp"

#include <sys/stat.h>

namespace cv_llama::llama_cpp {

std::optional<FileStamp> file_stamp(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    // The modification time becomes one nanosecond count: 5 s and 250 ns give 5'000'000'250.
    return FileStamp{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace cv_llama::llama_cpp
