#pragma once

#include "cv_config/engine_config.hpp"
#include "cv_models/metadata.hpp"

namespace cv_api {

// The served model as the status and model-list answers show it: its file's
// status right now, and its path only when path exposure is on.
cv_models::ModelMetadata active_model_for_response(const cv_config::EngineConfig& config);

}  // namespace cv_api
