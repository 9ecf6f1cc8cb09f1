#pragma once

#include "cv_api/api_state.hpp"
#include "http/event_stream.hpp"
#include "http/response.hpp"

#include "cv_common/error.hpp"
#include "cv_llama/chat.hpp"
#include "cv_llama/model_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Which model answers a request, and what a request does while that model loads.
namespace cv_api {

// The library entry `model` means, by the library's one lookup (identifier,
// name, name ignoring case); fails with model_not_found, model_ambiguous, or
// the library's own failure to be read.
boost::asio::awaitable<cv_common::Result<cv_models::ManagedModel>> library_model(const ApiState& state,
                                                                                 std::string model);
// The answer to a failed lookup: 404, 409, or 500 for an unreadable library.
Response library_lookup_error(const cv_common::Error& error);

// The library model `model` means when the pool picks models by name; nothing
// means the served default answers (a name the library does not hold, or an
// unreadable library). Fails only for a name that matches several models.
boost::asio::awaitable<cv_common::Result<std::optional<cv_llama::ModelSource>>> library_model_named(
    const ApiState& state, std::string model);

// The error answer of a pool failure: 503 for a model that does not fit in
// memory, 404 for one that is not loaded, 409 for a busy one, else 500.
Response model_pool_error(const cv_common::Error& error);
// The same failure as the error event of a stream.
std::string model_pool_error_json(const cv_common::Error& error);

// The events of a stream whose model must load first: nothing (so the stream
// sends its keep-alive comments) until the model is there, then the events
// `start` makes with its runtime; an error event and "[DONE]" when the model
// cannot be had. A call cancelled while waiting for the model loses nothing:
// the next one waits again for the same load.
using StartEvents = std::function<boost::asio::awaitable<std::unique_ptr<EventSource>>(
    std::shared_ptr<cv_llama::LlamaRuntime> runtime)>;
std::unique_ptr<EventSource> events_after_load(std::shared_ptr<cv_llama::ModelPool> models,
                                               std::optional<cv_llama::ModelSource> model, StartEvents start);

}  // namespace cv_api
