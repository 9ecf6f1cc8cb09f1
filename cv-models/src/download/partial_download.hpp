#pragma once

#include "cv_common/error.hpp"
#include "cv_common/file_descriptor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cv_models {

// The file a download writes into, "<stem>.download.gguf", and beside it
// "<stem>.download.json", the record that lets a later download of the same
// URL go on where this one stopped. The download holds an exclusive lock on
// the file while it runs, so no two downloads share one. Members past the
// path have initializers, so that `PartialDownload{path}` names a file alone.
struct PartialDownload {
    std::filesystem::path path;
    std::unique_ptr<cv_common::FileDescriptor> file{};
    // Bytes already in the file.
    std::uint64_t size = 0;
    // The ETag or Last-Modified date the bytes in the file came with.
    std::string validator{};

    std::filesystem::path record_path() const;
    // Records `url` and `validator` beside the file.
    cv_common::Status save_record(std::string_view url) const;
    // Empties the file; the next write goes to its start.
    cv_common::Status truncate();
    // Removes the file and its record.
    void remove() const;
};

// A fresh, empty file named after `stem` (or `stem` with a random suffix when
// a running download holds that name). A file left by an ended download is
// truncated and reused.
cv_common::Result<PartialDownload> create_partial_download(const std::filesystem::path& dir, std::string stem);

// A partial file of `url` left in `dir` by a download that stopped, locked
// for this one and positioned at its end; nothing when there is none.
std::optional<PartialDownload> find_partial_download(const std::filesystem::path& dir, std::string_view url);

// Removes partial files and records in `dir` last changed before now - `max_age`.
void remove_stale_partial_downloads(const std::filesystem::path& dir, std::chrono::hours max_age);

}  // namespace cv_models
