#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_writer.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace cv_models {

enum class ModelStatus { missing, valid, invalid };

// The description of a model file as the status and model-list answers show it.
struct ModelMetadata {
    std::string id;
    std::string object = "model";
    std::string owned_by = "corvane";
    std::optional<std::string> path;
    std::string format = "gguf";
    ModelStatus status = ModelStatus::missing;

    void write_json(cv_common::json::Writer& out) const;
    // Compact.
    std::string to_json() const;

    bool operator==(const ModelMetadata&) const = default;
};

// The checks every model file passes, in order: it exists (links followed), it
// is a regular file, its extension is "gguf" in any ASCII letter case. The
// content is not read here (open_model_file reads the header). Fails with the ModelError of the first failed check;
// a path with a NUL in it fails before any of them.
cv_common::Status check_model_file(const std::filesystem::path& path);

// id "local-gguf", the path, status valid; or the error of open_model_file's
// checks, the GGUF header's included.
cv_common::Result<ModelMetadata> validate_gguf(const std::filesystem::path& path);

// The description of the model `id` at `path`, with the status its file has
// right now: missing without a path, else valid or invalid by the same checks.
ModelMetadata active_model_with_id(std::string id, std::optional<std::string> path);

}  // namespace cv_models
