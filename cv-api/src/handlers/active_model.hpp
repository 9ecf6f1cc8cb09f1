#pragma once

#include "cv_config/engine_config.hpp"
#include "cv_llama/model_pool.hpp"
#include "cv_models/metadata.hpp"

namespace cv_api {

// A model as the status and model-list answers show it: its file's status
// right now, and its path only when path exposure is on.
cv_models::ModelMetadata model_for_response(const cv_llama::ModelSource& model, const cv_config::EngineConfig& config);

}  // namespace cv_api
