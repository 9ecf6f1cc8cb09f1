#include "http/connection.hpp"

#include "http/connection_watchdog.hpp"
#include "http/core_sharing.hpp"
#include "http/event_stream_writer.hpp"
#include "http/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace cv_api {

namespace {

namespace beast = boost::beast;
using boost::asio::awaitable;
constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Heads up to this size are read: a browser may send many cookies for
// localhost. Larger heads get 431.
constexpr std::uint32_t max_head_bytes = 64 * 1024;
// What a client pipelines while its answer is being made is kept for the next
// request up to this much; beyond it, nothing more is read until then.
constexpr std::size_t max_pipelined_bytes = max_head_bytes;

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

    // Reads ahead into the buffer, where a pipelined request waits for its
    // turn; the end of the input, or a failed read, is the client leaving.
    awaitable<void> client_gone() override
    {
        if (parser_->is_done()) {
            while (buffer_.size() < max_pipelined_bytes) {
                auto [error, read] = co_await socket_.async_read_some(buffer_.prepare(4096), nothrow);
                buffer_.commit(read);
                if (error) co_return;
            }
        }
        boost::asio::steady_timer never(socket_.get_executor(), boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::use_awaitable);
    }

private:
    awaitable<void> serve(App& service)
    {
        // Set when the connection closes with input left unread.
        bool unread_input = false;
        for (;;) {
            parser_.emplace();
            parser_->header_limit(max_head_bytes);
            // The limit applies when a handler reads the body, not to the head.
            parser_->body_limit(boost::none);
            body_.reset();

            watchdog_.expires_after(timeouts_.request_head);
            auto [error, _] = co_await http::async_read_header(socket_, buffer_, *parser_, nothrow);
            if (error) {
                unread_input = co_await answer_unreadable_head(service, error);
                break;
            }
            watchdog_.expires_never();

            Request request(parser_->get().base(), *this);
            Response response = co_await service.handle(request);
            // A body left unread, or refused, leaves the stream at an unknown
            // place in the request: the connection cannot carry another one.
            const bool read_whole = parser_->is_done() && (!body_ || body_->has_value());
            const bool keep_alive = parser_->get().keep_alive() && read_whole;
            if (!co_await write(request, std::move(response), keep_alive)) break;
            if (!keep_alive) {
                unread_input = !read_whole;
                break;
            }
        }
        beast::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        if (unread_input) co_await drop_rest_of_input();
    }

    // Answers a head that failed to parse, when there is anyone to answer;
    // true when an answer went out with the rest of the head still unread.
    awaitable<bool> answer_unreadable_head(App& service, const beast::error_code& error)
    {
        if (error == http::error::header_limit) co_return co_await answer_early(service.head_too_large().message);
        if (is_malformed_request(error)) {
            http::response<http::string_body> bad{http::status::bad_request, 11};
            co_return co_await answer_early(std::move(bad));
        }
        co_return false;
    }

    static bool is_malformed_request(const beast::error_code& error)
    {
        return error.category() == http::make_error_code(http::error::bad_method).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message;
    }

    // A last answer sent before its request has been read.
    awaitable<bool> answer_early(http::response<http::string_body> answer)
    {
        answer.version(11);
        answer.keep_alive(false);
        answer.prepare_payload();
        const std::string text = wire_text(answer.base(), answer.body());
        co_return !co_await send(text);
    }

    // After an early answer the client may still be sending its request, and
    // closing with its bytes unread would reset the connection under the
    // answer. So they are read and dropped until the client closes, within
    // the lingering bounds.
    awaitable<void> drop_rest_of_input()
    {
        watchdog_.expires_after(timeouts_.linger);
        std::array<char, 16 * 1024> sink;
        std::uint64_t dropped = 0;
        while (dropped < timeouts_.linger_bytes) {
            auto [error, read] = co_await socket_.async_read_some(boost::asio::buffer(sink), nothrow);
            if (error) break;
            dropped += read;
        }
        watchdog_.expires_never();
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
            if (const auto error = co_await send(text))
                co_return std::unexpected(BodyReadError{false, error.message()});
        }
        // One deadline for the whole body, which grows with its size: the
        // declared length, or what a chunked body has brought so far.
        const auto started = ConnectionWatchdog::Clock::now();
        const std::uint64_t declared = parser.content_length().value_or(0);
        while (!parser.is_done()) {
            watchdog_.expires_at(started +
                                 body_allowance(std::max<std::uint64_t>(declared, parser.get().body().size())));
            auto [error, _] = co_await http::async_read_some(socket_, buffer_, parser, nothrow);
            if (error == http::error::body_limit)
                co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
            if (error) co_return std::unexpected(BodyReadError{false, error.message()});
        }
        watchdog_.expires_never();
        co_return std::move(parser.get().body());
    }

    ServerTimeouts::Duration body_allowance(std::uint64_t body_bytes) const
    {
        const auto per_rate =
            std::chrono::milliseconds(body_bytes * 1000 / std::max<std::uint64_t>(timeouts_.body_bytes_per_second, 1));
        return timeouts_.body + std::chrono::duration_cast<ServerTimeouts::Duration>(per_rate);
    }

    // False when the connection broke while writing.
    awaitable<bool> write(const Request& request, Response response, bool keep_alive)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        response.message.version(request.head().version());
        response.message.keep_alive(keep_alive);
        if (response.events && request.method() != http::verb::head) {
            // A stream ends as soon as its client leaves, even while its source
            // is silent: what the source holds (a generation) is let go at once.
            auto ended =
                co_await (write_event_stream(socket_, watchdog_, std::move(response), timeouts_) || client_gone());
            co_return ended.index() == 0 && std::get<0>(ended);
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
