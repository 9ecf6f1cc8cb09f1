#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace cv_api {

// Shuts a connection's socket down when its deadline passes. Moving the deadline
// later is a plain store: the timer wakes at the old deadline, finds the new
// one and sleeps again, so a timeout per read or write costs next to nothing
// and the timer runs about once per timeout period. Only a deadline earlier
// than the timer's wake-up re-arms it.
class ConnectionWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionWatchdog(boost::asio::ip::tcp::socket& socket);

    void expires_after(Clock::duration timeout);
    void expires_at(Clock::time_point deadline);
    void expires_never();

    // Watches until the deadline passes, shuts the socket down and returns;
    // or until cancelled.
    boost::asio::awaitable<void> watch();

private:
    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace cv_api
