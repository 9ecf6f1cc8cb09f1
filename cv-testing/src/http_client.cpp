/*
 * A blocking HTTP/1.1 client for tests, built on Boost.Beast over a plain TCP socket. to_message
 * turns an HttpRequest into a Beast message, and from_message copies a response's status and
 * headers into an HttpResponse. HttpConnection keeps one socket and read buffer across calls, so
 * several requests can share a keep-alive connection. EventStream reuses that connection's socket
 * and buffer to read a body incrementally and split it into events.
 */
#include "cv_testing/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <stdexcept>

namespace cv_testing {

namespace {

namespace http = boost::beast::http;

template <class Body>
HttpResponse from_message(const http::response<Body>& message)
{
    HttpResponse response;
    response.status = message.result_int();
    for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return response;
}

http::request<http::string_body> to_message(const HttpRequest& request)
{
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(11);
    const bool names_host = std::ranges::any_of(
        request.headers, [](const auto& header) { return boost::beast::iequals(header.first, "host"); });
    if (!names_host) message.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    // prepare_payload sets the length fields from the body; a request without a body gets none.
    if (request.body) {
        message.body() = *request.body;
        message.prepare_payload();
    }
    return message;
}

}  // namespace

// Case-insensitive lookup that returns the first matching header's value.
std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpConnection::HttpConnection(std::uint16_t port, std::string_view host) : socket_(io_)
{
    socket_.connect({boost::asio::ip::make_address(host), port});
}

HttpResponse HttpConnection::send(const HttpRequest& request)
{
    http::write(socket_, to_message(request));
    // HEAD responses may announce a length but carry no body, so the parser is told to skip
    // reading one.
    return read_response(request.method == "HEAD");
}

void HttpConnection::send_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

HttpResponse HttpConnection::read_response(bool head_only)
{
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit so that large bodies are read whole.
    parser.body_limit(boost::none);
    parser.skip(head_only);
    http::read(socket_, buffer_, parser);
    HttpResponse response = from_message(parser.get());
    response.body = std::move(parser.get().body());
    return response;
}

// Reads one byte and is true only when nothing arrives and the error is end of file or reset. A
// byte that does arrive is consumed and discarded, and on an idle open connection the call blocks.
bool HttpConnection::closed_by_server()
{
    char byte;
    boost::system::error_code error;
    const std::size_t got = socket_.read_some(boost::asio::buffer(&byte, 1), error);
    return got == 0 && (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
}

HttpResponse http_request(std::uint16_t port, const HttpRequest& request) { return HttpConnection(port).send(request); }

struct EventStream::Reader {
    http::response_parser<http::buffer_body> parser;
};

EventStream::EventStream(std::uint16_t port, const HttpRequest& request)
    : connection_(port), reader_(std::make_unique<Reader>())
{
    // Sends the request and parses only the header, leaving the body for next() to pull.
    http::write(connection_.socket_, to_message(request));
    reader_->parser.body_limit(boost::none);
    http::read_header(connection_.socket_, connection_.buffer_, reader_->parser);
    head_ = from_message(reader_->parser.get());
}

EventStream::~EventStream() = default;

// Returns the text before the next blank line in pending_, reading more only when no complete
// event is buffered. Each read points the buffer_body at a stack chunk; the bytes received are
// sizeof chunk minus the size left over, for example 4096 - 3996 = 100. need_buffer only means the
// chunk filled up. An end of stream or a cut-off message returns nullopt and discards any
// unterminated tail.
std::optional<std::string> EventStream::next()
{
    auto& parser = reader_->parser;
    for (;;) {
        if (const auto end = pending_.find("\n\n"); end != std::string::npos) {
            std::string event = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return event;
        }
        if (parser.is_done()) return std::nullopt;
        char chunk[4096];
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        boost::system::error_code error;
        http::read_some(connection_.socket_, connection_.buffer_, parser, error);
        if (error == http::error::need_buffer) error = {};
        if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
        if (error) throw boost::system::system_error(error);
        pending_.append(chunk, sizeof chunk - parser.get().body().size);
    }
}

// Drains events until next() returns nullopt.
std::vector<std::string> EventStream::rest()
{
    std::vector<std::string> events;
    while (auto event = next()) events.push_back(std::move(*event));
    return events;
}

}  // namespace cv_testing
