#include "cv_api/api_state.hpp"

#include "cv_common/time_text.hpp"
#include "cv_config/data_dirs.hpp"

#include <boost/asio/post.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace cv_api {

namespace {

// A whole number of milliseconds from the environment, when one is set.
void read_milliseconds(const char* name, std::chrono::milliseconds& out)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    const std::string_view value(text);
    long long count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error == std::errc{} && end == value.data() + value.size() && count > 0) out = std::chrono::milliseconds(count);
}

cv_models::DownloadSettings download_settings()
{
    cv_models::DownloadSettings settings;
    read_milliseconds("CV_DOWNLOAD_STALL_LIMIT_MS", settings.stall_limit);
    read_milliseconds("CV_DOWNLOAD_RETRY_BACKOFF_MS", settings.first_backoff);
    return settings;
}

}  // namespace

ApiState ApiState::make(std::shared_ptr<cv_llama::LlamaRuntime> runtime, cv_config::EngineConfig config,
                        boost::asio::any_io_executor blocking_pool)
{
    auto models_dir = cv_config::models_dir();
    ApiState state;
    state.runtime = std::move(runtime);
    state.config = std::make_shared<const cv_config::EngineConfig>(std::move(config));
    state.registry = std::make_shared<cv_models::ModelRegistry>(models_dir ? *models_dir : "models", download_settings());
    state.registry->set_blocking_work(
        [pool = blocking_pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
    // Partial downloads left by an earlier run can be resumed for a day.
    state.registry->remove_stale_partial_downloads(std::chrono::hours(24));
    state.started_at = cv_common::unix_seconds_now();
    state.blocking_pool = std::move(blocking_pool);
    return state;
}

}  // namespace cv_api
