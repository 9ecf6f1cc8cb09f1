#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP/1.1 client over Beast for tests that talk to a real
// server. Every socket read gives up after a minute, so a hung server fails a
// test instead of hanging it.
namespace cv_testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    Headers headers = {};
    std::optional<std::string> body = {};  // sent with content-length when set
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;

    // The first value of the header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// One connection, kept alive across requests.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, std::string_view host = "127.0.0.1");

    HttpResponse send(const HttpRequest& request);
    // Writes bytes as they are, for requests no well-formed client would send.
    void send_raw(std::string_view bytes);
    // Reads one response; `head_only` for the answer to a HEAD request.
    HttpResponse read_response(bool head_only = false);
    // True when the server has closed the connection (reads end of stream).
    bool closed_by_server();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    friend class EventStream;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, const HttpRequest& request);

// A server-sent-event answer read live, event by event.
class EventStream {
public:
    EventStream(std::uint16_t port, const HttpRequest& request);
    ~EventStream();

    // Status and headers.
    const HttpResponse& head() const { return head_; }
    // The next event's lines without the blank line that ends it (a keep-alive
    // comment reads ":"); nothing once the body has ended.
    std::optional<std::string> next();
    // Every remaining event.
    std::vector<std::string> rest();

private:
    struct Reader;

    HttpConnection connection_;
    HttpResponse head_;
    std::unique_ptr<Reader> reader_;
    std::string pending_;
};

}  // namespace cv_testing
