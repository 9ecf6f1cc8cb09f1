#include "cv_api/router.hpp"

#include "handlers/handlers.hpp"

namespace cv_api {

Router api_routes()
{
    using http::verb;
    Router router;
    router.add(verb::get, "/health", handlers::health)
        .add(verb::get, "/v1/status", handlers::status)
        .add(verb::get, "/v1/models", handlers::models)
        .add(verb::post, "/v1/model-library/download", handlers::download_model);
    return router;
}

}  // namespace cv_api
