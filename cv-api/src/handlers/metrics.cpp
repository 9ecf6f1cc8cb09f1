/*
 * Serves the metrics text. The pool's gauges (waiting generations, busy sequences, last batch
 * size, loaded models) are read just before rendering, so they show the moment of the scrape.
 */
#include "handlers/handlers.hpp"

#include "cv_api/metrics.hpp"

namespace cv_api::handlers {

awaitable<Response> metrics(const ApiState& state, Request&)
{
    state.metrics->set_generations_waiting(state.models->generations_waiting());
    state.metrics->set_batching(state.models->sequences_busy(), state.models->last_batch_size());
    state.metrics->set_models_loaded(state.models->loaded().size());
    Response response = text_response(http::status::ok, state.metrics->text());
    response.message.set(http::field::content_type, metrics_content_type);
    co_return response;
}

}  // namespace cv_api::handlers
