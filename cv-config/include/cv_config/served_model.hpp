#pragma once

#include "cv_common/error.hpp"

#include <string>

namespace cv_config {

// Makes the model at `path`, known as `id`, the one the next start serves:
// config.json, read as it is stored, gets that model path and model
// identifier and is written whole again (mode 0600), as the startup's
// write-back does. Everything else in the file stays.
cv_common::Status record_served_model(std::string path, std::string id);

// Drops the model path from config.json in the same way, so that the next
// start serves the library's default, or needs --model.
cv_common::Status forget_served_model();

}  // namespace cv_config
