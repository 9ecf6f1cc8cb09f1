#pragma once

#include "cv_api/api_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "page/page_assets.hpp"

#include <boost/asio/awaitable.hpp>

// The endpoints, one file each; api_routes() puts them on their paths.
namespace cv_api::handlers {

using boost::asio::awaitable;

awaitable<Response> health(const ApiState& state, Request& request);
awaitable<Response> status(const ApiState& state, Request& request);
awaitable<Response> models(const ApiState& state, Request& request);
awaitable<Response> chat_completions(const ApiState& state, Request& request);
awaitable<Response> embeddings(const ApiState& state, Request& request);
awaitable<Response> metrics(const ApiState& state, Request& request);
// One file of the chat page, with its security headers; 304 when the
// request's if-none-match names it.
awaitable<Response> page_asset(const page::Asset& asset, const ApiState& state, Request& request);

// The model library.
awaitable<Response> model_library(const ApiState& state, Request& request);
awaitable<Response> import_model(const ApiState& state, Request& request);
awaitable<Response> rename_model(const ApiState& state, Request& request);
awaitable<Response> set_default_model(const ApiState& state, Request& request);
awaitable<Response> remove_model(const ApiState& state, Request& request);
awaitable<Response> download_model(const ApiState& state, Request& request);
awaitable<Response> running_downloads(const ApiState& state, Request& request);
awaitable<Response> cancel_download(const ApiState& state, Request& request);

// The loaded models.
awaitable<Response> loaded_models(const ApiState& state, Request& request);
awaitable<Response> load_model(const ApiState& state, Request& request);
awaitable<Response> unload_model(const ApiState& state, Request& request);
awaitable<Response> model_details(const ApiState& state, Request& request);

}  // namespace cv_api::handlers
