#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include "cv_common/json_decode.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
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

// A body already read, as the record `T`: 400 for bad syntax, 422 for a
// document that does not fit.
template <class T>
std::expected<T, BodyRejection> decode_json_body(std::string_view body)
{
    T record{};
    if (auto decoded = cv_common::json::read_document(body, record); !decoded) {
        return std::unexpected(rejection_for(decoded.error()));
    }
    return record;
}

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
    co_return decode_json_body<T>(*body);
}

// Reads a body that may be left out: nothing when the request carries no
// bytes at all, whatever its content type. A body that is there must be read
// as `T`, with the same statuses as read_json_body; its size is checked first,
// since only reading tells whether there is one.
template <class T>
boost::asio::awaitable<std::expected<std::optional<T>, BodyRejection>> read_optional_json_body(Request& request)
{
    BodyRead body = co_await request.read_body();
    if (!body) co_return std::unexpected(rejection_for(body.error()));
    if (body->empty()) co_return std::nullopt;
    if (!is_json_media_type(request.head()[http::field::content_type])) {
        co_return std::unexpected(unsupported_media_type());
    }
    co_return decode_json_body<T>(*body);
}

// The envelope for a refused body: the rejection's status, type
// invalid_request_error, message "invalid JSON request body: {text}". The chat
// endpoint passes code request_too_large for a 413.
Response invalid_json_body(const BodyRejection& rejection, std::string_view code = "invalid_json");

}  // namespace cv_api
