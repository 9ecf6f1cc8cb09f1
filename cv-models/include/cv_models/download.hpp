#pragma once

#include "cv_common/json_writer.hpp"

#include <cstdint>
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

// Called synchronously on the downloading thread, once per stage and once per
// received chunk; it must return at once.
using TransferProgress = std::function<void(ModelTransferProgress)>;

}  // namespace cv_models
