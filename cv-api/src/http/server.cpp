/*
 * Accepts connections forever. Each socket is bound to the next connection executor in turn, given
 * TCP keep-alive probes and spawned as its own coroutine, whose exceptions are logged. An aborted
 * accept or a bad listener descriptor ends serving with an Error. Other accept errors are logged
 * and retried, with a short pause when resources ran out. serve_listener derives the timeouts from
 * settings and builds the app before entering the loop.
 */
#include "cv_api/server.hpp"

#include "http/connection.hpp"

#include "cv_common/error.hpp"
#include "cv_common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <exception>
#include <string_view>

namespace cv_api {

namespace {

namespace log = cv_common::log;
using boost::asio::awaitable;

// Accept failures that say the process or the system is out of resources:
// retrying at once would spin, so accepting pauses briefly.
bool is_resource_exhaustion(const boost::system::error_code& error)
{
    // ENFILE, the system-wide table being full, is compared by its raw value.
    return error == boost::asio::error::no_descriptors || error == boost::asio::error::no_buffer_space ||
           error == boost::asio::error::no_memory || error.value() == ENFILE;
}

// The system probes an idle connection, so that a client that vanished
// without closing (a machine put to sleep, a dropped network) is noticed
// within minutes rather than hours: a connection waiting on a long
// generation does nothing else that would notice.
void keep_alive_probes(boost::asio::ip::tcp::socket& socket)
{
    // Errors from setting the options are ignored, and the connection is served without probes.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
    // 60 s idle before probing, then a probe every 10 s, and 3 missed probes drop the connection:
    // a vanished client is noticed after about 60 + 3 × 10 = 90 s.
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
#elif defined(TCP_KEEPALIVE)
    // Platforms without TCP_KEEPIDLE name the idle time TCP_KEEPALIVE.
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPALIVE>(60), ignored);
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
#endif
}

void log_connection_failure(std::exception_ptr failure)
{
    // A coroutine that finished normally passes a null pointer, which is not logged.
    if (failure) {
        log::emit(log::Level::error, "cv_api", "connection failed",
                  {log::text("error", cv_common::exception_text(failure))});
    }
}

}  // namespace

awaitable<cv_common::Error> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<App> service,
                                  std::vector<boost::asio::any_io_executor> connection_executors,
                                  ServerTimeouts timeouts)
{
    boost::asio::steady_timer pause(listener.get_executor());
    std::size_t next = 0;
    for (;;) {
        // The executor list must not be empty, because the index wraps by its size: with 3
        // executors it runs 0, 1, 2, 0.
        const auto& executor = connection_executors[next];
        next = (next + 1) % connection_executors.size();
        auto [error, socket] =
            co_await listener.async_accept(executor, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!error) {
            keep_alive_probes(socket);
            boost::asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket), service, timeouts),
                                  log_connection_failure);
            continue;
        }
        // These errors mean the listener was closed or cancelled, so retrying cannot succeed.
        if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) {
            co_return cv_common::Error("accepting connections failed: " + error.message());
        }
        log::emit(log::Level::warn, "cv_api", "accepting a connection failed", {log::text("error", error.message())});
        if (is_resource_exhaustion(error)) {
            pause.expires_after(std::chrono::milliseconds(100));
            // Waiting 100 ms keeps the loop from spinning while descriptors or memory are
            // exhausted.
            co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
}

ServerTimeouts server_timeouts(const cv_config::ApiSettings& settings)
{
    ServerTimeouts timeouts;
    // Only the stall limit comes from settings; the keep-alive period keeps its default.
    if (settings.write_stall) timeouts.stall = *settings.write_stall;
    return timeouts;
}

awaitable<cv_common::Error> serve_listener(boost::asio::ip::tcp::acceptor listener, ApiState state,
                                           std::vector<boost::asio::any_io_executor> connection_executors)
{
    const ServerTimeouts timeouts = server_timeouts(state.settings);
    co_return co_await serve(std::move(listener), app(std::move(state)), std::move(connection_executors), timeouts);
}

}  // namespace cv_api
