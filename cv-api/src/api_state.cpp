#include "cv_api/api_state.hpp"

#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"

namespace cv_api {

ApiState ApiState::make(std::shared_ptr<cv_llama::LlamaRuntime> runtime, cv_config::EngineConfig config,
                        boost::asio::any_io_executor blocking_pool)
{
    auto models_dir = cv_config::models_dir();
    ApiState state;
    state.runtime = std::move(runtime);
    state.config = std::make_shared<const cv_config::EngineConfig>(std::move(config));
    state.registry = std::make_shared<cv_models::ModelRegistry>(models_dir ? *models_dir : "models");
    state.started_at = cv_common::unix_seconds_now();
    state.blocking_pool = std::move(blocking_pool);
    return state;
}

}  // namespace cv_api
