#pragma once

#include "cv_common/error.hpp"
#include "cv_common/file_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

// File moves for the library folder that never write over an existing file.
namespace cv_models {

// True when stat() reaches `path`.
bool file_present(const std::filesystem::path& path);

// Opens a model file for reading after check_model_file, then checks the open
// file itself: what is read is what was checked, even when the path is swapped
// for a FIFO or a device in between (opening those never waits or takes a
// terminal). `size_bytes` is the open file's size.
struct OpenModelFile {
    cv_common::FileDescriptor file;
    std::uint64_t size_bytes;
};
cv_common::Result<OpenModelFile> open_model_file(const std::filesystem::path& path);

// Copies everything from `from` to `destination`, which must not exist yet
// (mode 0666 before the umask), in steps of 1 MiB with no more memory than one
// such buffer, and syncs it to storage. The copy is returned open and holding
// an exclusive flock, which tells a daemon cleaning up leftovers that it is in
// use; keep it until the file has its final name. A failed copy removes what
// it wrote.
cv_common::Result<cv_common::FileDescriptor> copy_file_synced(int from, const std::filesystem::path& destination);

// Gives `staged`, a file in `dir`, the name `file_name` in `dir`, or
// with_random_suffix(file_name) when a file of that name exists already.
// Returns the name used; `staged` no longer exists afterwards on success.
cv_common::Result<std::string> move_to_free_name(const std::filesystem::path& dir, const std::filesystem::path& staged,
                                                 std::string file_name);

}  // namespace cv_models
