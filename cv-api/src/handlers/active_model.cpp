#include "handlers/active_model.hpp"

namespace cv_api {

cv_models::ModelMetadata active_model_for_response(const cv_config::EngineConfig& config)
{
    // The file is checked before the path is hidden, so the status still
    // reflects it.
    auto model = cv_models::active_model_with_id(config.default_model_id, config.model_path);
    if (!config.expose_model_path) model.path.reset();
    return model;
}

}  // namespace cv_api
