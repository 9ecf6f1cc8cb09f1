#include "http/api_error.hpp"

#include "http/api_error_body.hpp"

namespace cv_api {

Response api_error(http::status status, std::string message, std::string_view type, std::string_view code)
{
    return json_response(status, ApiErrorBody::make(std::move(message), type, code).to_json());
}

}  // namespace cv_api
