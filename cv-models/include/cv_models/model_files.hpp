#pragma once

#include "cv_common/error.hpp"

#include <filesystem>
#include <string>

// File moves for the library folder that never write over an existing file.
namespace cv_models {

// Copies `source` to `destination`, which must not exist yet (mode 0666 before
// the umask), in steps of 1 MiB with no more memory than one such buffer, and
// syncs it to storage. A failed copy removes what it wrote.
cv_common::Status copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination);

// Gives `staged`, a file in `dir`, the name `file_name` in `dir`, or
// with_random_suffix(file_name) when a file of that name exists already.
// Returns the name used; `staged` no longer exists afterwards on success.
cv_common::Result<std::string> move_to_free_name(const std::filesystem::path& dir, const std::filesystem::path& staged,
                                                 std::string file_name);

}  // namespace cv_models
