/*
 * Answers the status endpoint with one JSON object: a fixed running status, the version, endpoint,
 * start time, the served runtime's info and the served default model as model_for_response shapes
 * it.
 */
#include "handlers/handlers.hpp"

#include "cv_common/version.hpp"
#include "handlers/active_model.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api::handlers {

awaitable<Response> status(const ApiState& state, Request&)
{
    const cv_config::EngineConfig& config = *state.config;
    cv_llama::RuntimeInfo runtime = state.models->served_info();
    // The path is cleared on this local copy of the runtime info, so the configuration can hide
    // the weights' location from the answer.
    if (!config.expose_model_path) runtime.model_path.reset();

    cv_common::json::Writer json;
    json.begin_object();
    json.key("status").string("running");
    json.key("version").string(cv_common::version);
    json.key("endpoint").string(config.endpoint());
    json.key("started_at").number(state.started_at);
    json.key("runtime");
    cv_llama::write_json(json, runtime);
    json.key("active_model");
    model_for_response(state.models->served_default(), config).write_json(json);
    json.end_object();
    co_return json_response(http::status::ok, json.take());
}

}  // namespace cv_api::handlers
