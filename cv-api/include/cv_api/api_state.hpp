#pragma once

#include "cv_api/metrics.hpp"

#include "cv_config/engine_config.hpp"
#include "cv_config/settings.hpp"
#include "cv_llama/model_pool.hpp"
#include "cv_models/registry.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace cv_api {

// What every handler shares. Built once, after the served model is loaded;
// every field stays as built, so handlers read it without locks.
struct ApiState {
    // The loaded models and which of them answers a request; shared by all
    // threads.
    std::shared_ptr<cv_llama::ModelPool> models;
    std::shared_ptr<const cv_config::EngineConfig> config;
    cv_config::ApiSettings settings;
    std::shared_ptr<cv_models::ModelRegistry> registry;
    // Unix seconds at which the state was built.
    std::int64_t started_at = 0;
    // Where handlers run blocking work (file copies, downloads), never on an
    // I/O thread.
    boost::asio::any_io_executor blocking_pool;
    // What GET /metrics reports; the layers and handlers feed it.
    std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();

    // The registry is opened on the models folder; when that cannot be
    // resolved, on the relative folder "models".
    static ApiState make(std::shared_ptr<cv_llama::ModelPool> models, cv_config::EngineConfig config,
                         cv_config::ApiSettings settings, boost::asio::any_io_executor blocking_pool);
};

}  // namespace cv_api
