#include "http/api_error.hpp"

#include "http/api_error_body.hpp"

namespace cv_api {

Response api_error(http::status status, std::string message, std::string_view type, std::string_view code)
{
    return json_response(status, ApiErrorBody::make(std::move(message), type, code).to_json());
}

Response overloaded_error(std::string message)
{
    auto response = api_error(http::status::service_unavailable, std::move(message), "server_error", "overloaded");
    // A waiting generation ends within seconds on the models this serves.
    response.message.set(http::field::retry_after, "1");
    return response;
}

}  // namespace cv_api
