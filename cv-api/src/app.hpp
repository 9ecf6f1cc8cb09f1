#pragma once

#include "cv_api/api_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "policy/cors.hpp"
#include "policy/guards.hpp"
#include "policy/host_origin_check.hpp"
#include "router.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace cv_api {

// The whole HTTP service, free of sockets: the layers, from the outside in
// (trace, CORS, request id with the access event, cross-site check, guard,
// body limit), around the routes.
class App {
public:
    App(ApiState state, Router router);

    boost::asio::awaitable<Response> handle(Request& request);
    // The answer to a request head too large to read (431). No layer has seen
    // a request, so it gets a new request id and the CORS headers of a
    // request without an origin.
    Response head_too_large() const;

private:
    boost::asio::awaitable<Response> identified(Request& request);
    boost::asio::awaitable<Response> guarded(Request& request);

    ApiState state_;
    Router router_;
    CorsPolicy cors_;
    CrossSiteCheck cross_site_;
    ApiGuards guards_;
};

// The service with every endpoint of the API.
std::shared_ptr<App> app(ApiState state);

}  // namespace cv_api
