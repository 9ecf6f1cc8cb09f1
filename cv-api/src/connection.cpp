#include "connection.hpp"

#include "event_stream_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>

namespace cv_api {

namespace {

namespace beast = boost::beast;
using boost::asio::awaitable;
constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// One connection: its stream, its read buffer, and the parser of the request
// being served, which is also where a handler's body read comes from.
class Connection final : public BodySource {
public:
    Connection(boost::asio::ip::tcp::socket socket, ServerTimeouts timeouts)
        : stream_(std::move(socket)), timeouts_(timeouts)
    {
    }

    awaitable<void> run(App& service)
    {
        for (;;) {
            parser_.emplace();
            // The limit applies when a handler reads the body, not to the head.
            parser_->body_limit(boost::none);
            body_.reset();

            stream_.expires_after(timeouts_.request_head);
            auto [error, _] = co_await http::async_read_header(stream_, buffer_, *parser_, nothrow);
            if (error) {
                if (is_malformed_request(error)) co_await answer_malformed();
                break;
            }
            stream_.expires_never();

            Request request(parser_->get().base(), *this);
            Response response = co_await service.handle(request);
            // A body left unread, or refused, leaves the stream at an unknown
            // place in the request: the connection cannot carry another one.
            const bool keep_alive = parser_->get().keep_alive() && parser_->is_done() && (!body_ || body_->has_value());
            if (!co_await write(request, std::move(response), keep_alive) || !keep_alive) break;
        }
        beast::error_code ignored;
        stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }

    awaitable<BodyRead> read(std::uint64_t limit) override
    {
        if (!body_) body_ = co_await read_body(limit);
        co_return *body_;
    }

private:
    static bool is_malformed_request(const beast::error_code& error)
    {
        return error.category() == http::make_error_code(http::error::bad_method).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message;
    }

    awaitable<void> answer_malformed()
    {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        stream_.expires_after(timeouts_.stall);
        co_await http::async_write(stream_, bad, nothrow);
    }

    awaitable<BodyRead> read_body(std::uint64_t limit)
    {
        auto& parser = *parser_;
        if (const auto length = parser.content_length(); length && *length > limit) {
            co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
        }
        parser.body_limit(limit);
        if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            stream_.expires_after(timeouts_.stall);
            if (auto [error, _] = co_await http::async_write(stream_, go_on, nothrow); error) {
                co_return std::unexpected(BodyReadError{false, error.message()});
            }
        }
        while (!parser.is_done()) {
            stream_.expires_after(timeouts_.stall);
            auto [error, _] = co_await http::async_read_some(stream_, buffer_, parser, nothrow);
            if (error == http::error::body_limit) co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
            if (error) co_return std::unexpected(BodyReadError{false, error.message()});
        }
        stream_.expires_never();
        co_return std::move(parser.get().body());
    }

    // False when the connection broke while writing.
    awaitable<bool> write(const Request& request, Response response, bool keep_alive)
    {
        response.message.version(request.head().version());
        response.message.keep_alive(keep_alive);
        if (response.events && request.method() != http::verb::head) {
            co_return co_await write_event_stream(stream_, std::move(response), timeouts_.event_keep_alive);
        }
        response.message.prepare_payload();
        stream_.expires_after(timeouts_.stall);
        beast::error_code error;
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> head_only(response.message);
            std::tie(error, std::ignore) = co_await http::async_write_header(stream_, head_only, nothrow);
        } else {
            std::tie(error, std::ignore) = co_await http::async_write(stream_, response.message, nothrow);
        }
        stream_.expires_never();
        co_return !error;
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    ServerTimeouts timeouts_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<BodyRead> body_;  // once a handler has read it
};

}  // namespace

awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<App> service,
                                 ServerTimeouts timeouts)
{
    Connection connection(std::move(socket), timeouts);
    co_await connection.run(*service);
}

}  // namespace cv_api
