#include "handlers/active_model.hpp"

namespace cv_api {

cv_models::ModelMetadata model_for_response(const cv_llama::ModelSource& model, const cv_config::EngineConfig& config)
{
    // The file is checked before the path is hidden, so the status still
    // reflects it.
    auto shown = cv_models::active_model_with_id(model.id, model.path);
    if (!config.expose_model_path) shown.path.reset();
    return shown;
}

}  // namespace cv_api
