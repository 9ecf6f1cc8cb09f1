#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include "cv_common/json_decode.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace cv_api {

// Why a JSON request body was refused: the status to answer with and the text
// that follows "invalid JSON request body: ".
struct BodyRejection {
    http::status status;
    std::string text;
};

// application/json, or any application subtype with the +json suffix;
// parameters such as charset are allowed.
bool is_json_media_type(std::string_view content_type);

BodyRejection rejection_for(const BodyReadError& error);
BodyRejection rejection_for(const cv_common::json::DecodeError& error);
BodyRejection unsupported_media_type();

// Reads the request body as the record `T`. The checks run in this order and
// the first failure decides: content type (415), size and reading (413, 400),
// JSON syntax (400), fit to the record (422).
template <class T>
boost::asio::awaitable<std::expected<T, BodyRejection>> read_json_body(Request& request)
{
    if (!is_json_media_type(request.head()[http::field::content_type])) {
        co_return std::unexpected(unsupported_media_type());
    }
    BodyRead body = co_await request.read_body();
    if (!body) co_return std::unexpected(rejection_for(body.error()));
    T record{};
    if (auto decoded = cv_common::json::read_document(*body, record); !decoded) {
        co_return std::unexpected(rejection_for(decoded.error()));
    }
    co_return record;
}

// The envelope for a refused body: the rejection's status, type
// invalid_request_error, message "invalid JSON request body: {text}". The chat
// endpoint passes code request_too_large for a 413.
Response invalid_json_body(const BodyRejection& rejection, std::string_view code = "invalid_json");

}  // namespace cv_api
