#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_writer.hpp"
#include "cv_models/records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cv_models {

// Where a download stands, in the order it passes the stages.
enum class ModelTransferStage { preparing, transferring, finalizing, complete };

// "preparing", "transferring", "finalizing", "complete".
std::string_view stage_name(ModelTransferStage stage);

// One progress report of a download. JSON keys follow the declaration order;
// `total_bytes` is written as null when the server declared no length.
struct ModelTransferProgress {
    ModelTransferStage stage = ModelTransferStage::preparing;
    std::uint64_t bytes_transferred = 0;
    std::optional<std::uint64_t> total_bytes{};

    void write_json(cv_common::json::Writer& out) const;
    // Compact.
    std::string to_json() const;

    bool operator==(const ModelTransferProgress&) const = default;
};

// Called synchronously on the transfer thread, once per stage and once per
// received chunk; it must return at once.
using TransferProgress = std::function<void(ModelTransferProgress)>;
// Called once on the transfer thread with the new entry or the failure.
using DownloadDone = std::function<void(cv_common::Result<ManagedModel>)>;
// Runs a piece of blocking work somewhere else than the calling thread.
using BlockingWork = std::function<void(std::function<void()>)>;
// Judges a model file before it enters the library (its chat template), as
// blocking work: a failure refuses the import or the download.
using ModelCheck = std::function<cv_common::Status(const std::filesystem::path& file)>;

struct DownloadRequest {
    std::string url;
    std::optional<std::string> name{};
    bool set_default = false;
    // 64 hexadecimal digits the file's SHA-256 must match.
    std::optional<std::string> sha256{};
};

// How patient downloads are; tests shorten every limit.
struct DownloadSettings {
    std::chrono::milliseconds connect_timeout{30'000};
    // No byte for this long ends an attempt.
    std::chrono::milliseconds stall_limit{60'000};
    // Attempts after the first one, for transient failures.
    int retries = 5;
    // The wait before the first retry; it doubles for each further one.
    std::chrono::milliseconds first_backoff{1'000};
};

// Whether `text` is 64 hexadecimal digits, as a request's `sha256` must be.
bool is_sha256_hex(std::string_view text);

// One running download as listed.
struct RunningDownload {
    std::string id;
    std::string url;
    std::string name;
    ModelTransferProgress progress{};
    std::string started_at;

    // {"id","url","name","stage","bytes_transferred","total_bytes","started_at"}
    void write_json(cv_common::json::Writer& out) const;
};

}  // namespace cv_models
