#include "serving_startup.hpp"

#include "listener.hpp"

#include "cv_api/server.hpp"
#include "cv_common/log.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_llama/llama_cpp/llama_cpp_runtime.hpp"
#include "cv_models/registry.hpp"

namespace cv_daemon {

namespace {

using cv_common::Status;
using cv_config::EngineConfig;

// --model or the stored path, else the library's default model, whose
// identifier then replaces the configured one.
Status choose_model(EngineConfig& config)
{
    if (config.model_path) return {};
    auto models_dir = cv_config::models_dir();
    if (!models_dir) return cv_common::fail(models_dir.error());
    const cv_models::ModelRegistry library(*models_dir);
    auto default_model = library.default_model();
    if (!default_model) return cv_common::fail(default_model.error());
    if (*default_model) {
        config.model_path = (*default_model)->path;
        config.default_model_id = (*default_model)->id;
    }
    if (!config.model_path) return cv_common::fail("--model is required when no default model exists in the model library");
    return {};
}

// Files that an import, a download or a manifest write left when the daemon
// was killed. A running import or download of another daemon on the same
// folder holds its file and is passed by.
void remove_library_leftovers()
{
    namespace log = cv_common::log;
    auto models_dir = cv_config::models_dir();
    if (!models_dir) return;
    cv_models::ModelRegistry library(*models_dir);
    auto removed = library.remove_leftovers();
    if (!removed) {
        log::emit(log::Level::warn, "cv_daemon", "failed to remove leftover files from the model library",
                  {log::text("error", removed.error().message())});
    } else if (*removed > 0) {
        log::emit(log::Level::info, "cv_daemon", "removed leftover files from the model library",
                  {log::display("count", *removed)});
    }
}

void log_startup(const EngineConfig& config)
{
    namespace log = cv_common::log;
    log::emit(log::Level::info, "cv_daemon", "starting Corvane daemon",
              {log::display("endpoint", config.endpoint()),
               log::display("model_path", *config.model_path),
               log::display("auth_enabled", config.api_key.has_value()),
               log::display("max_concurrent_requests", config.max_concurrent_requests),
               log::display("requests_per_minute", config.requests_per_minute)});
}

}  // namespace

boost::asio::awaitable<cv_common::Error> serve_daemon(EngineConfig config, std::uint16_t port, cv_config::Settings settings,
                                                      std::vector<boost::asio::any_io_executor> io_executors,
                                                      boost::asio::thread_pool& blocking_pool)
{
    raise_open_file_limit();
    // Connections that arrive from here on wait in the backlog until the model
    // is loaded and serving begins.
    auto listener = co_await bind_listener(config.host, port);
    if (!listener) co_return listener.error();

    remove_library_leftovers();
    if (auto chosen = choose_model(config); !chosen) co_return chosen.error();
    if (auto saved = config.save(); !saved) co_return saved.error();
    config.port = listener->local_endpoint().port();
    log_startup(config);

    auto runtime = cv_llama::llama_cpp::LlamaCppRuntime::load(config.default_model_id, *config.model_path,
                                                              settings.llama);
    if (!runtime) co_return runtime.error();

    auto state = cv_api::ApiState::make(std::move(*runtime), std::move(config), std::move(settings.api),
                                        blocking_pool.get_executor());
    co_return co_await cv_api::serve_listener(std::move(*listener), std::move(state), std::move(io_executors));
}

}  // namespace cv_daemon
