#pragma once

#include "http/response.hpp"

#include <string>
#include <string_view>

namespace cv_api {

// The enveloped error answer: {"error":{"message","type","code"}} as
// application/json with `status`.
Response api_error(http::status status, std::string message, std::string_view type, std::string_view code);

}  // namespace cv_api
