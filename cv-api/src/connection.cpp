#include "connection.hpp"

#include "connection_watchdog.hpp"
#include "core_sharing.hpp"
#include "event_stream_writer.hpp"
#include "wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include <optional>

namespace cv_api {

namespace {

namespace beast = boost::beast;
using boost::asio::awaitable;
constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// One connection: its socket and the watchdog that closes it when a read or
// write stalls, its read buffer, and the parser of the request being served,
// which is also where a handler's body read comes from.
class Connection final : public BodySource {
public:
    Connection(boost::asio::ip::tcp::socket socket, ServerTimeouts timeouts)
        : socket_(std::move(socket)), watchdog_(socket_), timeouts_(timeouts)
    {
    }

    // Serves requests until either side closes, while the watchdog watches.
    awaitable<void> run(App& service)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (serve(service) || watchdog_.watch());
    }

    awaitable<BodyRead> read(std::uint64_t limit) override
    {
        if (!body_) body_ = co_await read_body(limit);
        co_return *body_;
    }

private:
    awaitable<void> serve(App& service)
    {
        for (;;) {
            parser_.emplace();
            // The limit applies when a handler reads the body, not to the head.
            parser_->body_limit(boost::none);
            body_.reset();

            watchdog_.expires_after(timeouts_.request_head);
            auto [error, _] = co_await http::async_read_header(socket_, buffer_, *parser_, nothrow);
            if (error) {
                if (is_malformed_request(error)) co_await answer_malformed();
                break;
            }
            watchdog_.expires_never();

            Request request(parser_->get().base(), *this);
            Response response = co_await service.handle(request);
            // A body left unread, or refused, leaves the stream at an unknown
            // place in the request: the connection cannot carry another one.
            const bool keep_alive = parser_->get().keep_alive() && parser_->is_done() && (!body_ || body_->has_value());
            if (!co_await write(request, std::move(response), keep_alive) || !keep_alive) break;
        }
        beast::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }

    static bool is_malformed_request(const beast::error_code& error)
    {
        return error.category() == http::make_error_code(http::error::bad_method).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message;
    }

    awaitable<void> answer_malformed()
    {
        http::response<http::empty_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.content_length(0);
        const std::string text = wire_text(bad);
        co_await send(text);
    }

    // Sends `text` whole, under the stall timeout. (The caller names the text:
    // g++ 12 destroys a temporary argument of a coroutine inside co_await
    // twice.)
    awaitable<beast::error_code> send(const std::string& text)
    {
        watchdog_.expires_after(timeouts_.stall);
        auto [error, _] = co_await boost::asio::async_write(socket_, boost::asio::buffer(text), nothrow);
        watchdog_.expires_never();
        co_return error;
    }

    awaitable<BodyRead> read_body(std::uint64_t limit)
    {
        auto& parser = *parser_;
        if (const auto length = parser.content_length(); length && *length > limit) {
            co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
        }
        parser.body_limit(limit);
        if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            const http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            const std::string text = wire_text(go_on);
            if (const auto error = co_await send(text)) co_return std::unexpected(BodyReadError{false, error.message()});
        }
        while (!parser.is_done()) {
            watchdog_.expires_after(timeouts_.stall);
            auto [error, _] = co_await http::async_read_some(socket_, buffer_, parser, nothrow);
            if (error == http::error::body_limit) co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
            if (error) co_return std::unexpected(BodyReadError{false, error.message()});
        }
        watchdog_.expires_never();
        co_return std::move(parser.get().body());
    }

    // False when the connection broke while writing.
    awaitable<bool> write(const Request& request, Response response, bool keep_alive)
    {
        response.message.version(request.head().version());
        response.message.keep_alive(keep_alive);
        if (response.events && request.method() != http::verb::head) {
            co_return co_await write_event_stream(socket_, std::move(response), timeouts_.event_keep_alive);
        }
        response.message.prepare_payload();
        const bool head_only = request.method() == http::verb::head;
        const std::string text = wire_text(response.message.base(), head_only ? "" : response.message.body());
        const bool sent = !co_await send(text);
        share_core_between_answers();
        co_return sent;
    }

    boost::asio::ip::tcp::socket socket_;
    ConnectionWatchdog watchdog_;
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
