#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_decode.hpp"
#include "cv_common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_models {

using cv_common::Result;
using cv_common::Status;

// One model of the library. JSON keys follow the declaration order.
struct ManagedModel {
    std::string id;
    std::string name;
    std::string file_name;
    std::string path;  // models folder joined with file_name, rebuilt at every load
    std::uint64_t size_bytes = 0;
    std::optional<std::string> source_url;
    std::string format = "gguf";
    std::string created_at;
    std::string updated_at;

    // Fails with "path contains invalid UTF-8 characters" before writing anything.
    Status write_json(cv_common::json::Writer& out) const;
    // Compact, for API answers and progress events.
    Result<std::string> to_json() const;

    bool operator==(const ManagedModel&) const = default;
};

// The content of models.json.
struct ModelManifest {
    std::optional<std::string> default_model_id;
    std::vector<ManagedModel> models;

    // The file layout: two-space indentation, one key per line, no final newline.
    Result<std::string> to_file_text() const;
    // Errors are "{description} at line L column C".
    static Result<ModelManifest> from_file_text(std::string_view text);

    bool operator==(const ModelManifest&) const = default;
};

// The library as listed to clients.
struct ModelLibrary {
    std::string object = "list";
    std::optional<std::string> default_model_id;
    std::vector<ManagedModel> data;

    // Compact.
    Result<std::string> to_json() const;
};

cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ManagedModel& out);
cv_common::json::Status decode(const cv_common::json::Value& value, const cv_common::json::Path& path,
                               ModelManifest& out);

// The failures the library raises itself; each carries the path or id it is about.
enum class ModelError { not_found, not_file, invalid_extension, unknown_model };

// "model path does not exist: {}", "model path is not a file: {}",
// "model file must use .gguf extension: {}", "model not found: {}".
cv_common::Error model_error(ModelError kind, std::string_view subject);

}  // namespace cv_models
