/*
 * Serves the model library's endpoints: listing it, importing a file, renaming, choosing the
 * default and removing an entry. Each changing endpoint first reads its JSON body, if it takes
 * one. It then wraps its registry call in a lambda and hands it to answer_change, which runs it on
 * the blocking pool and turns the returned entry or error into the answer. Rename and remove also
 * update the model pool inside the same blocking job. They do so only after the registry change
 * succeeded, so a failed change leaves the pool untouched.
 */
#include "handlers/handlers.hpp"

#include "http/api_error.hpp"
#include "policy/request_body.hpp"

#include "cv_common/json_decode.hpp"
#include "cv_models/names.hpp"
#include "handlers/blocking.hpp"

#include <optional>
#include <string>

namespace cv_api::handlers {

namespace {

namespace json = cv_common::json;
using cv_common::Result;
using cv_models::ManagedModel;
using cv_models::ModelRegistry;

// The import body: path must be present, while name and set_default may be left out; set_default
// starts false.
struct ModelImportRequest {
    std::string path;
    std::optional<std::string> name;
    bool set_default = false;
};

struct ModelRenameRequest {
    std::string name;
};

// delete_file starts true, so a body without it, or no body at all, passes true to remove_model.
struct ModelRemoveRequest {
    bool delete_file = true;
};

// Each decode lists the object's fields for decode_object, marking which ones the object must
// hold.
json::Status decode(const json::Value& value, const json::Path& path, ModelImportRequest& out)
{
    return json::decode_object(value, path, "struct ModelImportRequest",
                               {json::required("path", out.path), json::optional("name", out.name),
                                json::optional("set_default", out.set_default)});
}

json::Status decode(const json::Value& value, const json::Path& path, ModelRenameRequest& out)
{
    return json::decode_object(value, path, "struct ModelRenameRequest", {json::required("name", out.name)});
}

json::Status decode(const json::Value& value, const json::Path& path, ModelRemoveRequest& out)
{
    return json::decode_object(value, path, "struct ModelRemoveRequest",
                               {json::optional("delete_file", out.delete_file)});
}

// How one changing endpoint reports its failures.
struct FailureReport {
    // The answer's message is prefix followed by the error's own message; code fills the error's
    // code field.
    std::string_view prefix;
    std::string_view code;
};

constexpr FailureReport import_failure{"failed to import model: ", "model_import_failed"};
constexpr FailureReport rename_failure{"failed to rename model: ", "model_rename_failed"};
constexpr FailureReport default_failure{"failed to set default model: ", "model_default_failed"};
constexpr FailureReport remove_failure{"failed to remove model: ", "model_remove_failed"};

// 404 for a model the request does not name, 409 for a name several models
// hold, as at every endpoint; 400 for the rest.
http::status failure_status(const cv_common::Error& error)
{
    // A change naming an id the registry lacks gives model_not_found and so 404; any failure other
    // than these two codes falls to 400.
    if (error.code() == cv_models::model_not_found) return http::status::not_found;
    if (error.code() == cv_models::model_ambiguous) return http::status::conflict;
    return http::status::bad_request;
}

// Runs a library change on the blocking pool (an import copies the whole
// file) and answers with the entry it returns, or with the endpoint's failure.
template <class Change>
awaitable<Response> answer_change(const ApiState& state, FailureReport failure, Change change)
{
    // Lambdas are named before a co_await: g++ 12 destroys a lambda that is
    // a temporary inside a co_await expression twice.
    auto work = [registry = state.registry, change = std::move(change)] { return change(*registry); };
    // This coroutine stays suspended until the pool thread hands back the change's result.
    Result<ManagedModel> changed = co_await run_blocking(state.blocking_pool, std::move(work));
    // The entry is serialised here, so a to_json failure takes the same failure path as a failed
    // change.
    Result<std::string> body = changed ? changed->to_json() : std::unexpected(changed.error());
    if (!body) {
        co_return api_error(failure_status(body.error()), std::string(failure.prefix) + body.error().message(),
                            "invalid_request_error", failure.code);
    }
    co_return json_response(http::status::ok, std::move(*body));
}

}  // namespace

// Lists the library on the blocking pool; a failure to list or to serialise it is a 500, unlike
// the changing endpoints' 4xx answers.
awaitable<Response> model_library(const ApiState& state, Request&)
{
    auto work = [registry = state.registry] {
        auto library = registry->list();
        return library ? library->to_json() : std::unexpected(library.error());
    };
    Result<std::string> body = co_await run_blocking(state.blocking_pool, std::move(work));
    if (!body) {
        co_return api_error(http::status::internal_server_error,
                            "failed to load model library: " + body.error().message(), "server_error",
                            "model_library_unavailable");
    }
    co_return json_response(http::status::ok, std::move(*body));
}

awaitable<Response> import_model(const ApiState& state, Request& request)
{
    // An unreadable or undecodable body is answered before anything reaches the registry.
    auto body = co_await read_json_body<ModelImportRequest>(request);
    if (!body) co_return invalid_json_body(body.error());
    auto change = [import = std::move(*body)](ModelRegistry& registry) {
        return registry.import_model(import.path, import.name, import.set_default);
    };
    co_return co_await answer_change(state, import_failure, std::move(change));
}

awaitable<Response> rename_model(const ApiState& state, Request& request)
{
    auto body = co_await read_json_body<ModelRenameRequest>(request);
    if (!body) co_return invalid_json_body(body.error());
    // The route id is copied into a std::string so the job owns it, not a view into the request.
    auto change = [models = state.models, id = std::string(request.param("id")),
                   name = std::move(body->name)](ModelRegistry& registry) {
        auto renamed = registry.rename_model(id, name);
        // The pool is renamed with the id and name from the entry the registry returned, not from
        // the request.
        if (renamed) models->rename(renamed->id, renamed->name);
        return renamed;
    };
    co_return co_await answer_change(state, rename_failure, std::move(change));
}

awaitable<Response> set_default_model(const ApiState& state, Request& request)
{
    // Takes no body; the path id is all it needs.
    auto change = [id = std::string(request.param("id"))](ModelRegistry& registry) {
        return registry.set_default_model(id);
    };
    co_return co_await answer_change(state, default_failure, std::move(change));
}

awaitable<Response> remove_model(const ApiState& state, Request& request)
{
    // No body means the defaults; a body that cannot be read removes nothing,
    // since it may have asked to keep the file.
    auto body = co_await read_optional_json_body<ModelRemoveRequest>(request);
    if (!body) co_return invalid_json_body(body.error());
    // No body gives a default ModelRemoveRequest, so delete_file is true.
    const bool delete_file = body->value_or(ModelRemoveRequest{}).delete_file;
    auto change = [models = state.models, id = std::string(request.param("id")), delete_file](ModelRegistry& registry) {
        // The registry change comes first; the pool forgets removed->id, as the registry reports
        // it, only once that change succeeded.
        auto removed = registry.remove_model(id, delete_file);
        // Running answers end on the weights they began with.
        if (removed) models->forget(removed->id);
        return removed;
    };
    co_return co_await answer_change(state, remove_failure, std::move(change));
}

}  // namespace cv_api::handlers
