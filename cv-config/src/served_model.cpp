/*
 * Records or clears the served model by loading the engine settings file (made from defaults when
 * missing), changing its model fields and saving it, which validates it again.
 */
#include "cv_config/served_model.hpp"

#include "cv_config/engine_config.hpp"

#include <optional>

namespace cv_config {

namespace {

cv_common::Status store_model_path(std::optional<std::string> path, std::optional<std::string> id)
{
    auto config = EngineConfig::load_or_default();
    if (!config) return cv_common::fail(config.error());
    config->model_path = std::move(path);
    // Clearing passes no id, so the default model id keeps its last value.
    if (id) config->default_model_id = std::move(*id);
    return config->save();
}

}  // namespace

cv_common::Status record_served_model(std::string path, std::string id)
{
    return store_model_path(std::move(path), std::move(id));
}

cv_common::Status forget_served_model() { return store_model_path(std::nullopt, std::nullopt); }

}  // namespace cv_config
