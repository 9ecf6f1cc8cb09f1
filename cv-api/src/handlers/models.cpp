#include "handlers/handlers.hpp"

#include "handlers/active_model.hpp"
#include "handlers/blocking.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api::handlers {

// The served default first; when requests may name library models, every
// other library entry after it, in the same shape.
awaitable<Response> models(const ApiState& state, Request&)
{
    const cv_llama::ModelSource served = state.models->served_default();
    cv_common::json::Writer json;
    json.begin_object();
    json.key("object").string("list");
    json.key("data").begin_array();
    model_for_response(served, *state.config).write_json(json);
    if (state.models->by_name()) {
        auto list = [registry = state.registry] { return registry->list(); };
        auto library = co_await run_blocking(state.blocking_pool, std::move(list));
        if (library) {
            for (const auto& entry : library->data) {
                if (entry.id == served.id) continue;
                model_for_response({entry.id, entry.name, entry.path}, *state.config).write_json(json);
            }
        }
    }
    json.end_array().end_object();
    co_return json_response(http::status::ok, json.take());
}

}  // namespace cv_api::handlers
