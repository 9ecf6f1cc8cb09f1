#pragma once

#include "http/event_stream.hpp"
#include "http/http.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace cv_api {

// A handler's answer: a complete message, or a head whose body is a stream of
// server-sent events written after the head (`events` set).
struct Response {
    http::response<http::string_body> message;
    std::unique_ptr<EventSource> events;

    // The code as set, also one the library has no name for (such as 499).
    http::status status() const { return static_cast<http::status>(message.result_int()); }
};

Response empty_response(http::status status);
Response text_response(http::status status, std::string body);
// Compact JSON text with content-type application/json.
Response json_response(http::status status, std::string json);
// Status 200, content-type text/event-stream, cache-control no-cache.
Response event_stream_response(std::unique_ptr<EventSource> events);

}  // namespace cv_api
