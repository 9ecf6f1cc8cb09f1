/*
 * Writes an ApiErrorBody as the nested object {"error":{...}}; the two end_object calls close both
 * opened objects before take.
 */
#include "http/api_error_body.hpp"

#include "cv_common/json_writer.hpp"

namespace cv_api {

std::string ApiErrorBody::to_json() const
{
    cv_common::json::Writer writer;
    writer.begin_object().key("error").begin_object();
    writer.key("message").string(error.message);
    writer.key("type").string(error.type);
    writer.key("code").string(error.code);
    writer.end_object().end_object();
    return writer.take();
}

}  // namespace cv_api
