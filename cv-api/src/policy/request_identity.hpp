#pragma once

#include "http/http.hpp"
#include "http/request.hpp"

#include <string>

namespace cv_api {

// An incoming x-request-id made only of tab and visible ASCII and not blank is
// kept as sent; otherwise a fresh identifier is made.
std::string request_id_for(const http::fields& headers);

// The access event: target cv_api::access, "[api] request", with the request
// id, method, path, status and whole milliseconds since the request arrived.
void log_access(const Request& request, http::status status);

}  // namespace cv_api
