/*
 * Endpoints over the model pool: listing the loaded models, loading and unloading one by hand, and
 * reading a library model's file details. Load and unload are refused with 400 unless the pool
 * serves models by name. Load and details first resolve the id through the library, and details
 * reads the file on the blocking pool.
 */
#include "handlers/handlers.hpp"

#include "handlers/blocking.hpp"
#include "handlers/model_choice.hpp"
#include "http/api_error.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api::handlers {

namespace {

Response loaded_model_json(const cv_llama::LoadedModel& model)
{
    cv_common::json::Writer json;
    cv_llama::write_json(json, model);
    return json_response(http::status::ok, json.take());
}

// The 400 returned by load and unload when the pool does not take models by name.
Response by_name_off()
{
    return api_error(http::status::bad_request,
                     "models are loaded and unloaded by hand only with CV_LLAMA_LOAD_ON_DEMAND=1",
                     "invalid_request_error", "load_on_demand_off");
}

}  // namespace

awaitable<Response> loaded_models(const ApiState& state, Request&)
{
    cv_common::json::Writer json;
    json.begin_object().key("object").string("list").key("data").begin_array();
    for (const auto& model : state.models->loaded()) cv_llama::write_json(json, model);
    json.end_array().end_object();
    co_return json_response(http::status::ok, json.take());
}

awaitable<Response> load_model(const ApiState& state, Request& request)
{
    if (!state.models->by_name()) co_return by_name_off();
    const std::string id(request.param("id"));
    // A name that is not found or is ambiguous is answered before the pool is touched.
    auto model = co_await library_model(state, id);
    if (!model) co_return library_lookup_error(model.error());
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    cv_llama::ModelSource source{model->id, model->name, model->path};
    auto loaded = co_await state.models->load(std::move(source));
    if (!loaded) co_return model_pool_error(loaded.error());
    co_return loaded_model_json(*loaded);
}

awaitable<Response> unload_model(const ApiState& state, Request& request)
{
    if (!state.models->by_name()) co_return by_name_off();
    // The id goes to the pool as given, without a library lookup.
    auto unloaded = co_await state.models->unload(std::string(request.param("id")));
    if (!unloaded) co_return model_pool_error(unloaded.error());
    co_return loaded_model_json(*unloaded);
}

awaitable<Response> model_details(const ApiState& state, Request& request)
{
    const std::string id(request.param("id"));
    auto model = co_await library_model(state, id);
    if (!model) co_return library_lookup_error(model.error());
    // The path and pool pointer are captured by value, because the read runs on another thread,
    // off the coroutine.
    auto read = [models = state.models, path = model->path] { return models->details(path); };
    auto details = co_await run_blocking(state.blocking_pool, std::move(read));
    // A file that cannot be read is a 500 with code model_unreadable.
    if (!details) {
        co_return api_error(http::status::internal_server_error, details.error().message(), "server_error",
                            "model_unreadable");
    }
    cv_common::json::Writer json;
    // The reply puts the library's id, name and size next to the file's details.
    json.begin_object().key("id").string(model->id).key("name").string(model->name);
    json.key("size_bytes").number(model->size_bytes).key("details");
    cv_llama::write_json(json, *details);
    json.end_object();
    co_return json_response(http::status::ok, json.take());
}

}  // namespace cv_api::handlers
