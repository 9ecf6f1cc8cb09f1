/*
 * Builds the whole route table, whose order is the order the router tries routes in. Each route
 * carries an Admission. Health and page assets are open, download cancellation and metrics take no
 * concurrency permit, and every other route keeps the guarded default. Page assets come last, one
 * GET route per asset that page::assets lists.
 */
#include "router.hpp"

#include "handlers/handlers.hpp"

namespace cv_api {

Router api_routes()
{
    using http::verb;
    Router router;
    router.add(verb::get, "/health", handlers::health, Admission::open)
        .add(verb::get, "/v1/status", handlers::status)
        .add(verb::get, "/v1/models", handlers::models)
        .add(verb::get, "/v1/model-library", handlers::model_library)
        .add(verb::post, "/v1/model-library/import", handlers::import_model)
        .add(verb::post, "/v1/model-library/download", handlers::download_model)
        .add(verb::get, "/v1/model-library/downloads", handlers::running_downloads)
        .add(verb::get, "/v1/model-library/loaded", handlers::loaded_models)
        .add(verb::post, "/v1/model-library/downloads/:id/cancel", handlers::cancel_download, Admission::no_permit)
        .add(verb::post, "/v1/model-library/:id/rename", handlers::rename_model)
        .add(verb::post, "/v1/model-library/:id/default", handlers::set_default_model)
        .add(verb::post, "/v1/model-library/:id/remove", handlers::remove_model)
        .add(verb::get, "/v1/model-library/:id/details", handlers::model_details)
        .add(verb::post, "/v1/model-library/:id/load", handlers::load_model)
        .add(verb::post, "/v1/model-library/:id/unload", handlers::unload_model)
        .add(verb::post, "/v1/chat/completions", handlers::chat_completions)
        .add(verb::post, "/v1/embeddings", handlers::embeddings)
        .add(verb::get, "/metrics", handlers::metrics, Admission::no_permit);
    // Each lambda captures its asset by reference, so the objects page::assets returns must
    // outlive the router.
    for (const page::Asset& asset : page::assets()) {
        router.add(
            verb::get, asset.path,
            [&asset](const ApiState& state, Request& request) { return handlers::page_asset(asset, state, request); },
            Admission::open);
    }
    return router;
}

}  // namespace cv_api
