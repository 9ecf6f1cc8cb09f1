#include "serving_startup.hpp"

#include "listener.hpp"

#include "cv_api/server.hpp"
#include "cv_common/log.hpp"
#include "cv_config/data_dirs.hpp"
#include "cv_config/served_model.hpp"
#include "cv_llama/llama_cpp/llama_cpp_model_pool.hpp"
#include "cv_models/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace cv_daemon {

namespace {

using cv_common::Status;
using cv_config::EngineConfig;

// --model or the stored path, else the library's default model, whose
// identifier then replaces the configured one. The served model's name is its
// library name when the library holds it.
cv_common::Result<cv_llama::ModelSource> choose_model(EngineConfig& config)
{
    auto models_dir = cv_config::models_dir();
    if (!models_dir) return cv_common::fail(models_dir.error());
    const cv_models::ModelRegistry library(*models_dir);
    if (!config.model_path) {
        auto default_model = library.default_model();
        if (!default_model) return cv_common::fail(default_model.error());
        if (*default_model) {
            config.model_path = (*default_model)->path;
            config.default_model_id = (*default_model)->id;
        }
    }
    if (!config.model_path)
        return cv_common::fail("--model is required when no default model exists in the model library");
    std::string name = config.default_model_id;
    if (auto listed = library.list()) {
        const auto& entries = listed->data;
        const auto found = std::ranges::find(entries, config.default_model_id, &cv_models::ManagedModel::id);
        if (found != entries.end()) name = found->name;
    }
    return cv_llama::ModelSource{config.default_model_id, std::move(name), config.model_path};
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

// "18.7 MiB", "4.1 GiB".
std::string size_text(std::uint64_t bytes)
{
    constexpr double mib = 1024.0 * 1024.0;
    const double size = static_cast<double>(bytes) / mib;
    return size < 1024.0 ? fmt::format("{:.1f} MiB", size) : fmt::format("{:.1f} GiB", size / 1024.0);
}

// The one line that tells an operator the daemon answers now, and what with:
// nothing more than the model's name when it was refused.
void log_ready(const EngineConfig& config, const std::vector<cv_llama::LoadedModel>& loaded)
{
    namespace log = cv_common::log;
    const bool ipv6 = config.host.find(':') != std::string::npos;
    const std::string url = fmt::format("http://{}:{}", ipv6 ? "[" + config.host + "]" : config.host, config.port);
    std::vector<log::Field> fields{log::display("url", std::string_view(url)),
                                   log::display("model", std::string_view(config.default_model_id))};
    if (!loaded.empty()) {
        fields.push_back(log::display("model_size", size_text(loaded.front().size_bytes)));
        fields.push_back(log::display("context_ceiling", loaded.front().context_ceiling));
    }
    log::emit(log::Level::info, "cv_daemon", "Corvane daemon ready", fields);
}

void log_startup(const EngineConfig& config)
{
    namespace log = cv_common::log;
    log::emit(log::Level::info, "cv_daemon", "starting Corvane daemon",
              {log::display("endpoint", config.endpoint()), log::display("model_path", *config.model_path),
               log::display("auth_enabled", config.api_key.has_value()),
               log::display("max_concurrent_requests", config.max_concurrent_requests),
               log::display("requests_per_minute", config.requests_per_minute)});
}

}  // namespace

boost::asio::awaitable<cv_common::Error> serve_daemon(EngineConfig config, std::uint16_t port,
                                                      cv_config::Settings settings,
                                                      std::vector<boost::asio::any_io_executor> io_executors,
                                                      boost::asio::thread_pool& blocking_pool)
{
    raise_open_file_limit();
    // Connections that arrive from here on wait in the backlog until the model
    // is loaded and serving begins.
    auto listener = co_await bind_listener(config.host, port);
    if (!listener) co_return listener.error();

    remove_library_leftovers();
    auto served = choose_model(config);
    if (!served) co_return served.error();
    if (auto saved = config.save(); !saved) co_return saved.error();
    config.port = listener->local_endpoint().port();
    log_startup(config);

    auto pool = cv_llama::llama_cpp::LlamaCppModelPool::start(*served, settings.llama, blocking_pool.get_executor());
    if (!pool) co_return pool.error();
    const std::vector<cv_llama::LoadedModel> loaded = (*pool)->loaded();

    auto state = cv_api::ApiState::make(*pool, config, std::move(settings.api), blocking_pool.get_executor());
    // The library's default, as changed through the API, is recorded as the
    // startup records its choice, so that the next start serves it; when
    // requests pick models by name, it is served from the next request on.
    state.registry->set_default_changed(
        [pool = *pool](const std::optional<cv_models::ManagedModel>& model) -> cv_common::Status {
            if (!model) return cv_config::forget_served_model();
            if (pool->by_name()) pool->set_served_default({model->id, model->name, model->path});
            return cv_config::record_served_model(model->path, model->id);
        });
    log_ready(config, loaded);
    co_return co_await cv_api::serve_listener(std::move(*listener), std::move(state), std::move(io_executors));
}

}  // namespace cv_daemon
