#include "http/connection_watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv_api {

ConnectionWatchdog::ConnectionWatchdog(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor())
{
}

void ConnectionWatchdog::expires_after(Clock::duration timeout) { expires_at(Clock::now() + timeout); }

void ConnectionWatchdog::expires_never() { expires_at(Clock::time_point::max()); }

void ConnectionWatchdog::expires_at(Clock::time_point deadline)
{
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.cancel();
}

boost::asio::awaitable<void> ConnectionWatchdog::watch()
{
    for (;;) {
        timer_.expires_at(deadline_);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
        if (deadline_ <= Clock::now()) break;
    }
    // Shut down, not closed: the read or write in flight then ends through its
    // own completion, and the socket closes with the connection once nothing
    // is in flight. Under io_uring, a socket closed mid-operation keeps that
    // operation until the kernel confirms its cancellation, and an io_context
    // stopped before then destroys it after the services it refers to.
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace cv_api
