/*
 * Answers health checks with status ok and the build's version. The body is built once, on the
 * first call, and reused.
 */
#include "handlers/handlers.hpp"

#include "cv_common/version.hpp"

namespace cv_api::handlers {

awaitable<Response> health(const ApiState&, Request&)
{
    static const std::string body =
        std::string(R"({"status":"ok","version":")").append(cv_common::version).append("\"}");
    co_return json_response(http::status::ok, body);
}

}  // namespace cv_api::handlers
