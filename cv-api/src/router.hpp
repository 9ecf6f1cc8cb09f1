#pragma once

#include "cv_api/api_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "policy/admission.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_api {

using Handler = std::function<boost::asio::awaitable<Response>(const ApiState&, Request&)>;

// The route table: exact paths, where a segment ":name" matches any one
// segment and reaches the handler percent-decoded (Request::param).
class Router {
public:
    Router& add(http::verb method, std::string_view pattern, Handler handler, Admission admission = Admission::guarded);

    // The matching handler's answer. A GET route also answers HEAD. Otherwise
    // 404 (the error envelope) for a path no route has, 405 (empty, with `allow`) for a
    // known path asked with another method, and 400 (plain text) when a
    // parameter segment is not percent-encoded UTF-8.
    boost::asio::awaitable<Response> route(const ApiState& state, Request& request) const;

    // The pattern of the first route whose path matches, whatever its method,
    // or "unmatched"; the text lives as long as the router.
    std::string_view pattern_for(std::string_view path) const;
    // What the first route whose path matches asks of the guard, whatever its
    // method; a path no route has is guarded.
    Admission admission_for(std::string_view path) const;

private:
    struct Route {
        http::verb method;
        std::string pattern;
        std::vector<std::string> segments;  // ":name" for a parameter
        Handler handler;
        Admission admission;
    };

    const Route* first_for_path(std::string_view path) const;

    std::vector<Route> routes_;
};

// Every endpoint of the API.
Router api_routes();

}  // namespace cv_api
