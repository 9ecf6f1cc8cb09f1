/*
 * Wraps POSIX socket calls so that each wait on a worker is bounded by a steady-clock deadline.
 * prepare makes sockets non-blocking, and every wait goes through wait_for, which polls one
 * descriptor for the time left. connect_to resolves the worker's host, then connect_before
 * completes a non-blocking connect. send_all and receive_all repeat wait_for followed by send_some
 * or recv until the span is used up. Sends carry MSG_NOSIGNAL where the platform defines it, so a
 * closed peer gives an error rather than a signal.
 */
#include "rpc/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

namespace cv_llama::llama_cpp::rpc_socket {
namespace {

using cv_common::Result;
using cv_common::Status;

#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Time left before the deadline in whole milliseconds, clamped to poll's int range: a passed
// deadline gives 0, so poll returns at once, and a far one gives INT_MAX.
int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Status wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched{fd, events, 0};
        // The remaining time is recomputed on each pass, so a poll interrupted by a signal resumes
        // with the time that is left, not the full span.
        const int ready = ::poll(&watched, 1, milliseconds_left(deadline));
        if (ready > 0) return {};
        if (ready == 0) return cv_common::fail("no answer within the time limit");
        if (errno != EINTR) return cv_common::fail(cv_common::os_error(errno));
    }
}

Status connect_before(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline)
{
    // On a non-blocking socket connect usually fails with EINPROGRESS; EINTR is treated the same
    // way, because the attempt goes on in the background.
    if (::connect(fd, address, length) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return cv_common::fail(cv_common::os_error(errno));
    if (auto writable = wait_for(fd, POLLOUT, deadline); !writable) return writable;
    // Once the socket is writable, SO_ERROR holds the outcome of the attempt: 0 on success, or the
    // errno that failed it.
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return cv_common::fail(cv_common::os_error(errno));
    if (error != 0) return cv_common::fail(cv_common::os_error(error));
    return {};
}

}  // namespace

void prepare(int fd)
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    // Small messages go out at once, as llama.cpp sets it on its own sockets.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
}

Result<cv_common::FileDescriptor> connect_to(const RpcWorker& worker, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The hints restrict results to IPv4 stream sockets; the port is passed as a decimal service
    // string.
    const int resolved = ::getaddrinfo(worker.host.c_str(), std::to_string(worker.port).c_str(), &hints, &found);
    if (resolved != 0) return cv_common::fail(std::string("cannot resolve the host: ") + ::gai_strerror(resolved));
    const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

    cv_common::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) return cv_common::fail(cv_common::os_error(errno));
    prepare(socket.get());
    // Only the first resolved address is tried; the addrinfo list is freed on every return by
    // AddrInfoDeleter.
    if (auto connected = connect_before(socket.get(), addresses->ai_addr, addresses->ai_addrlen, deadline);
        !connected) {
        return std::unexpected(connected.error());
    }
    return socket;
}

Status send_all(int fd, std::span<const unsigned char> bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        // Waiting before each send keeps the loop from spinning while send_some returns 0 on a
        // full socket.
        if (auto writable = wait_for(fd, POLLOUT, deadline); !writable) return writable;
        auto sent = send_some(fd, bytes);
        if (!sent) return std::unexpected(sent.error());
        bytes = bytes.subspan(*sent);
    }
    return {};
}

Status receive_all(int fd, std::span<unsigned char> bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        if (auto readable = wait_for(fd, POLLIN, deadline); !readable) return readable;
        const auto received = ::recv(fd, bytes.data(), bytes.size(), 0);
        // A zero-byte read means the peer closed before the span was filled.
        if (received == 0) return cv_common::fail("the worker closed the connection");
        if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return cv_common::fail(cv_common::os_error(errno));
        }
        if (received > 0) bytes = bytes.subspan(static_cast<std::size_t>(received));
    }
    return {};
}

Result<std::size_t> send_some(int fd, std::span<const unsigned char> bytes)
{
    const auto sent = ::send(fd, bytes.data(), bytes.size(), send_flags);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // These errors mean nothing was sent yet, so they are reported as 0 bytes and the caller waits
    // and tries again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return cv_common::fail(cv_common::os_error(errno));
}

}  // namespace cv_llama::llama_cpp::rpc_socket
