/*
 * Builds the state every handler shares. It wraps the engine config, opens the model registry with
 * download limits from the API settings, sends the registry's blocking work to the blocking pool
 * and checks each new model file through the model pool's chat-template check, removes old partial
 * downloads, then stamps the start time.
 */
#include "cv_api/api_state.hpp"

#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

namespace cv_api {

namespace {

// Only the limits the settings actually hold replace the DownloadSettings defaults; an unset one
// keeps its default.
cv_models::DownloadSettings download_settings(const cv_config::ApiSettings& settings)
{
    cv_models::DownloadSettings downloads;
    if (settings.download_stall_limit) downloads.stall_limit = *settings.download_stall_limit;
    if (settings.download_first_backoff) downloads.first_backoff = *settings.download_first_backoff;
    return downloads;
}

}  // namespace

ApiState ApiState::make(std::shared_ptr<cv_llama::ModelPool> models, cv_config::EngineConfig config,
                        cv_config::ApiSettings settings, boost::asio::any_io_executor blocking_pool)
{
    auto models_dir = cv_config::models_dir();
    ApiState state;
    state.models = std::move(models);
    state.config = std::make_shared<const cv_config::EngineConfig>(std::move(config));
    state.registry =
        std::make_shared<cv_models::ModelRegistry>(models_dir ? *models_dir : "models", download_settings(settings));
    // The executor is captured by value, so each task the registry hands over is posted to the
    // pool and runs there, never on the caller's thread.
    state.registry->set_blocking_work(
        [pool = blocking_pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
    // A file whose chat template fails is never entered, so it can never become the default.
    state.registry->set_model_check([models = state.models](const std::filesystem::path& file) {
        return models->check_chat_template(file.string());
    });
    state.settings = std::move(settings);
    // Partial downloads left by an earlier run can be resumed for a day.
    state.registry->remove_stale_partial_downloads(std::chrono::hours(24));
    state.started_at = cv_common::unix_seconds_now();
    state.blocking_pool = std::move(blocking_pool);
    return state;
}

}  // namespace cv_api
