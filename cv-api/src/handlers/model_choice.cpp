/*
 * Resolves model names against the library and turns model pool failures into API errors.
 * library_model lists the registry on the blocking pool and picks one entry. library_model_named
 * gives no source when the pool does not load by name or the name matches nothing, and only
 * ambiguity is an error. EventsAfterLoad holds back an event stream until the runtime is ready,
 * and turns a failed load into an error event followed by [DONE].
 */
#include "handlers/model_choice.hpp"

#include "handlers/blocking.hpp"
#include "http/api_error.hpp"
#include "http/api_error_body.hpp"

#include "cv_common/log.hpp"
#include "cv_models/names.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace cv_api {

namespace {

using boost::asio::awaitable;

struct ErrorShape {
    http::status status;
    std::string_view type;
};

// Too large maps to 503, not loaded to 404, busy to 409; every other code is a 500 server_error.
ErrorShape shape_of(const cv_common::Error& error)
{
    const std::string& code = error.code();
    if (code == cv_llama::model_too_large) return {http::status::service_unavailable, "server_error"};
    if (code == cv_llama::model_not_loaded) return {http::status::not_found, "invalid_request_error"};
    if (code == cv_llama::model_busy) return {http::status::conflict, "invalid_request_error"};
    return {http::status::internal_server_error, "server_error"};
}

std::string_view code_of(const cv_common::Error& error)
{
    // An error without a code is reported as model_load_failed.
    return error.code().empty() ? std::string_view(cv_llama::model_load_failed) : std::string_view(error.code());
}

class EventsAfterLoad final : public EventSource {
public:
    EventsAfterLoad(std::shared_ptr<cv_llama::ModelPool> models, std::optional<cv_llama::ModelSource> model,
                    StartEvents start)
        : models_(std::move(models)), model_(std::move(model)), start_(std::move(start))
    {
    }

    awaitable<std::optional<ServerSentEvent>> next() override
    {
        // Once started, every call goes to the started stream.
        if (events_) co_return co_await events_->next();
        // After a failure, exactly one [DONE] is sent, and then the stream ends.
        if (failure_) {
            if (done_sent_) co_return std::nullopt;
            done_sent_ = true;
            co_return ServerSentEvent{{}, "[DONE]"};
        }
        // model_ is kept, not moved, so a wait cut short asks the pool again on the next call.
        auto runtime = co_await models_->runtime(model_);
        // Cut short by the keep-alive period: the next call waits again.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
        if (!runtime) {
            // Keeping the error makes the next call send [DONE] instead of loading again.
            failure_ = runtime.error();
            co_return ServerSentEvent{{}, model_pool_error_json(*failure_)};
        }
        // events_ is set here, so start_ is called at most once.
        events_ = co_await start_(std::move(*runtime));
        co_return co_await events_->next();
    }

private:
    std::shared_ptr<cv_llama::ModelPool> models_;
    std::optional<cv_llama::ModelSource> model_;
    StartEvents start_;
    std::unique_ptr<EventSource> events_;
    std::optional<cv_common::Error> failure_;
    bool done_sent_ = false;
};

}  // namespace

awaitable<cv_common::Result<cv_models::ManagedModel>> library_model(const ApiState& state, std::string model)
{
    auto list = [registry = state.registry] { return registry->list(); };
    auto library = co_await run_blocking(state.blocking_pool, std::move(list));
    if (!library) co_return std::unexpected(library.error());
    const auto found = cv_models::find_model(library->data, model);
    if (!found) co_return std::unexpected(found.error());
    // The library list is a local copy, so its entry can be moved out.
    co_return std::move(library->data[*found]);
}

Response library_lookup_error(const cv_common::Error& error)
{
    if (error.code() == cv_models::model_not_found)
        return api_error(http::status::not_found, error.message(), "invalid_request_error", error.code());
    if (error.code() == cv_models::model_ambiguous)
        return api_error(http::status::conflict, error.message(), "invalid_request_error", error.code());
    return api_error(http::status::internal_server_error, "failed to load model library: " + error.message(),
                     "server_error", "model_library_unavailable");
}

awaitable<cv_common::Result<std::optional<cv_llama::ModelSource>>> library_model_named(const ApiState& state,
                                                                                       std::string model)
{
    if (!state.models->by_name()) co_return std::nullopt;
    auto found = co_await library_model(state, std::move(model));
    // Not found yields no source and lets the request go on; an ambiguous name must be answered.
    if (!found && found.error().code() == cv_models::model_ambiguous) co_return std::unexpected(found.error());
    if (!found) co_return std::nullopt;
    co_return cv_llama::ModelSource{found->id, found->name, found->path};
}

Response model_pool_error(const cv_common::Error& error)
{
    const ErrorShape shape = shape_of(error);
    // Only unexpected failures are logged; the known codes are ordinary answers.
    if (shape.status == http::status::internal_server_error) {
        cv_common::log::emit(cv_common::log::Level::error, "cv_api", "model unavailable",
                             {cv_common::log::text("error", error.message())});
    }
    return api_error(shape.status, error.message(), shape.type, code_of(error));
}

// The same message, type and code as model_pool_error's body, for use inside an event stream.
std::string model_pool_error_json(const cv_common::Error& error)
{
    return ApiErrorBody::make(error.message(), shape_of(error).type, code_of(error)).to_json();
}

std::unique_ptr<EventSource> events_after_load(std::shared_ptr<cv_llama::ModelPool> models,
                                               std::optional<cv_llama::ModelSource> model, StartEvents start)
{
    return std::make_unique<EventsAfterLoad>(std::move(models), std::move(model), std::move(start));
}

}  // namespace cv_api
