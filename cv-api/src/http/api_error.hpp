#pragma once

#include "http/response.hpp"

#include <string>
#include <string_view>

namespace cv_api {

// The enveloped error answer: {"error":{"message","type","code"}} as
// application/json with `status`.
Response api_error(http::status status, std::string message, std::string_view type, std::string_view code);

// 503 "overloaded" with Retry-After: the model has as many generations
// waiting for their turn as it queues.
Response overloaded_error(std::string message);

}  // namespace cv_api
