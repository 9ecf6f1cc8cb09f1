#pragma once

#include "cv_common/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace cv_common {

// Creates `dir` with its missing ancestors; an existing folder is no error.
Status create_dir_all(const std::filesystem::path& dir);

// Writes all of `content` to `fd`, resuming after short writes and EINTR.
Status write_all(int fd, std::string_view content);

// Reads a whole file. Failures are OS errors: "{description} (os error N)".
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that readers see either the old file or
// the whole new one: the content goes to a temporary file in the same folder,
// is flushed to storage and renamed over `path`. The new file gets `mode`.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace cv_common
