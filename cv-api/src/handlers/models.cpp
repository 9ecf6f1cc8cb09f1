#include "handlers/handlers.hpp"

#include "handlers/active_model.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api::handlers {

awaitable<Response> models(const ApiState& state, Request&)
{
    cv_common::json::Writer json;
    json.begin_object();
    json.key("object").string("list");
    json.key("data").begin_array();
    active_model_for_response(*state.config).write_json(json);
    json.end_array().end_object();
    co_return json_response(http::status::ok, json.take());
}

}  // namespace cv_api::handlers
