#pragma once

#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv_api {

// Why a request body could not be read in full.
struct BodyReadError {
    bool too_large = false;   // longer than the limit
    std::string description;  // "length limit exceeded" when too large
};

using BodyRead = std::expected<std::string, BodyReadError>;

// Where a request's body comes from: the connection, or a fixed text in tests.
// The body is read only when a handler asks for it, so that a request can be
// refused on its head alone.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<BodyRead> read(std::uint64_t limit) = 0;
    // Completes when the client has closed the connection or it broke; until
    // then waits, safe to cancel. Watches only once the body has been read
    // whole: before that the connection's input belongs to the body.
    virtual boost::asio::awaitable<void> client_gone() = 0;
};

// One request as the layers and handlers see it: the parsed head, what the
// layers attached to it, and its body on demand.
class Request {
public:
    Request(const http::request_header<>& head, BodySource& body);

    const http::request_header<>& head() const { return *head_; }
    http::verb method() const { return head_->method(); }
    std::string_view method_text() const { return as_view(head_->method_string()); }
    std::string_view target() const { return as_view(head_->target()); }
    // The first value of the header `name`; empty when it is missing.
    std::string_view header(std::string_view name) const { return as_view((*head_)[name]); }
    // The target's path without the query string; "/" when empty.
    std::string_view path() const { return path_; }
    // When the head had been read: the start of the request's duration.
    std::chrono::steady_clock::time_point received_at() const { return received_at_; }

    // Set by the request-id layer before routing.
    const std::string& request_id() const { return request_id_; }
    void set_request_id(std::string id) { request_id_ = std::move(id); }

    // Set by App::guarded once the guards admit the request; when a handler
    // reads the body, the connection refuses a longer one as too large (413).
    void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }

    // The percent-decoded value of the route's `:name` segment; empty when the
    // route has none of that name.
    std::string_view param(std::string_view name) const;
    void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

    // The whole body, refused when longer than the body limit.
    boost::asio::awaitable<BodyRead> read_body() { return body_->read(body_limit_); }
    // Completes when the client goes away; for work that nobody should wait
    // for once it has (race it with `||`).
    boost::asio::awaitable<void> client_gone() { return body_->client_gone(); }

private:
    static std::string_view as_view(boost::beast::string_view text) { return {text.data(), text.size()}; }

    const http::request_header<>* head_;
    BodySource* body_;
    std::string_view path_;
    std::chrono::steady_clock::time_point received_at_;
    std::string request_id_;
    std::uint64_t body_limit_ = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace cv_api
