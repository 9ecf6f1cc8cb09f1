/*
 * Builds handler answers. Each builder starts from an empty message with its status set, then adds
 * a content type and a body. The event-stream builder leaves the body empty and attaches the
 * source, whose events are written after the head.
 */
#include "http/response.hpp"

namespace cv_api {

namespace {

// Shared by the text and JSON builders: same status handling, with only the content type
// differing.
Response with_body(http::status status, std::string body, std::string_view content_type)
{
    Response response = empty_response(status);
    response.message.set(http::field::content_type, content_type);
    response.message.body() = std::move(body);
    return response;
}

}  // namespace

Response empty_response(http::status status)
{
    Response response;
    response.message.result(status);
    return response;
}

Response text_response(http::status status, std::string body)
{
    return with_body(status, std::move(body), "text/plain; charset=utf-8");
}

Response json_response(http::status status, std::string json)
{
    return with_body(status, std::move(json), "application/json");
}

Response event_stream_response(std::unique_ptr<EventSource> events)
{
    Response response = empty_response(http::status::ok);
    response.message.set(http::field::content_type, "text/event-stream");
    response.message.set(http::field::cache_control, "no-cache");
    response.events = std::move(events);
    return response;
}

}  // namespace cv_api
