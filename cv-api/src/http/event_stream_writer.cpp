/*
 * Streams a server-sent-event response over a connection. The head goes out first as one buffer.
 * The loop then races the source's next event against a keep-alive timer and writes whichever
 * comes first through BodyWriter, which arms the connection watchdog only while a write is in
 * flight. The stream ends when the source yields nothing, fails or is cancelled, and any failed
 * write returns false at once. Otherwise the result says whether the connection can take another
 * request.
 */
#include "http/event_stream_writer.hpp"

#include "http/wire.hpp"

#include "cv_common/error.hpp"
#include "cv_common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <variant>

namespace cv_api {

namespace {

namespace beast = boost::beast;
using boost::asio::awaitable;
// Write errors come back as an error code in a tuple instead of an exception, so send can report
// them as false.
constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Every write of a stream is watched for stalls; between writes the stream
// may be silent for as long as its source is.
class BodyWriter {
public:
    BodyWriter(boost::asio::ip::tcp::socket& socket, ConnectionWatchdog& watchdog,
               std::chrono::steady_clock::duration stall, bool chunked)
        : socket_(socket), watchdog_(watchdog), stall_(stall), chunked_(chunked)
    {
    }

    awaitable<bool> write(std::string_view text)
    {
        const auto buffer = boost::asio::buffer(text);
        // On HTTP/1.1 each text is framed as one chunk; otherwise the bytes go out bare and the
        // body ends when the connection closes.
        if (chunked_) co_return co_await send(http::make_chunk(buffer));
        co_return co_await send(buffer);
    }

    awaitable<bool> finish()
    {
        // An unchunked body has no terminator, so there is nothing to send.
        if (!chunked_) co_return true;
        co_return co_await send(http::make_chunk_last());
    }

    template <typename Buffers>
    awaitable<bool> send(const Buffers& buffers)
    {
        // The stall limit covers only this write and is cleared afterwards, so silence between
        // events is never mistaken for a stalled client.
        watchdog_.expires_after(stall_);
        auto [error, _] = co_await boost::asio::async_write(socket_, buffers, nothrow);
        watchdog_.expires_never();
        co_return !error;
    }

private:
    boost::asio::ip::tcp::socket& socket_;
    ConnectionWatchdog& watchdog_;
    std::chrono::steady_clock::duration stall_;
    bool chunked_;
};

// The next event, or nothing when `keep_alive` passes first. A source that
// fails ends the stream as if it had ended; so does the stream being
// cancelled because its client went away, which is not a failure.
awaitable<std::variant<std::optional<ServerSentEvent>, std::monostate>> next_or_silence(
    EventSource& events, boost::asio::steady_timer& timer, std::chrono::steady_clock::duration keep_alive)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The timer is rearmed on every call, so the keep-alive period counts from the last event or
    // comment written.
    timer.expires_after(keep_alive);
    std::exception_ptr failure;
    try {
        // The `||` result holds the optional from next() or, when the timer wins, a monostate. The
        // losing side is cancelled, which is why next() must be safe to cancel.
        co_return co_await (events.next() || timer.async_wait(boost::asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation comes from the client going away, so only failures seen without it are logged.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled == boost::asio::cancellation_type::none) {
        cv_common::log::emit(cv_common::log::Level::error, "cv_api", "event stream failed",
                             {cv_common::log::text("error", cv_common::exception_text(failure))});
    }
    // Failure and cancellation both end the stream the way a source with no more events does.
    co_return std::optional<ServerSentEvent>();
}

}  // namespace

awaitable<bool> write_event_stream(boost::asio::ip::tcp::socket& socket, ConnectionWatchdog& watchdog,
                                   Response response, ServerTimeouts timeouts)
{
    // Beast encodes the version as major times ten plus minor, so 11 is HTTP/1.1.
    const bool chunked = response.message.version() >= 11;
    // The head takes the status and fields but not the string body; the events are the body.
    http::response<http::empty_body> head{std::move(response.message.base())};
    if (chunked) {
        head.chunked(true);
    } else {
        // A body with neither length nor chunks can only end with the connection closing, so
        // keep-alive is turned off. This also makes the final result false.
        head.keep_alive(false);
    }
    BodyWriter body(socket, watchdog, timeouts.stall, chunked);
    const std::string head_text = wire_text(head);
    if (!co_await body.send(boost::asio::buffer(head_text))) co_return false;

    boost::asio::steady_timer timer(socket.get_executor());
    for (;;) {
        auto next = co_await next_or_silence(*response.events, timer, timeouts.event_keep_alive);
        if (auto* event = std::get_if<std::optional<ServerSentEvent>>(&next)) {
            if (!*event) break;
            if (!co_await body.write((*event)->wire())) co_return false;
        } else if (!co_await body.write(keep_alive_comment)) {
            co_return false;
        }
    }
    // True only when the last chunk went out and the head kept the connection alive, so an
    // HTTP/1.0 stream always returns false.
    co_return co_await body.finish() && head.keep_alive();
}

}  // namespace cv_api
