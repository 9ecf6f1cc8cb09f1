/*
 * Turns a host and port into a listening TCP acceptor inside a coroutine. A literal address skips
 * resolution, a name goes through the asynchronous resolver, and each endpoint is tried in turn on
 * the same acceptor until one binds. Operating system errors keep their numeric code through
 * os_error, and others keep only their message. A separate helper raises the process's soft
 * open-file limit.
 */
#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <climits>
#include <optional>
#include <vector>

namespace cv_daemon {

namespace {

using boost::asio::ip::tcp;

constexpr int backlog = 128;

cv_common::Error error_from(const boost::system::error_code& error)
{
    if (error.category() == boost::system::system_category()) return cv_common::os_error(error.value());
    return cv_common::Error(error.message());
}

// "[::1]" or "::1" or "127.0.0.1" as an address; nothing for a name.
std::optional<boost::asio::ip::address> literal_address(std::string_view host)
{
    // Brackets are stripped only when both are present with something between them, so "[::1]"
    // becomes "::1", while "[]" or a lone "[" is passed on unchanged and fails to parse.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(host, error);
    if (error) return std::nullopt;
    return address;
}

boost::system::error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint)
{
    boost::system::error_code error;
    // Closing first discards a socket left open by an earlier endpoint that failed partway, so
    // each attempt starts from a fresh open. The error from closing an unopened acceptor is
    // overwritten by the open.
    acceptor.close(error);
    if (acceptor.open(endpoint.protocol(), error)) return error;
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), error)) return error;
    if (acceptor.bind(endpoint, error)) return error;
    acceptor.listen(backlog, error);
    return error;
}

}  // namespace

boost::asio::awaitable<cv_common::Result<tcp::acceptor>> bind_listener(const std::string& host, std::uint16_t port)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::string address_text = host + ":" + std::to_string(port);
    auto failure = [&](cv_common::Error cause) {
        return cv_common::fail(cv_common::Error("failed to bind daemon server to " + address_text, std::move(cause)));
    };

    std::vector<tcp::endpoint> endpoints;
    if (auto literal = literal_address(host)) {
        endpoints.emplace_back(*literal, port);
    } else {
        tcp::resolver resolver(executor);
        auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return failure(error_from(error));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return failure(cv_common::Error("could not resolve to any address"));

    tcp::acceptor acceptor(executor);
    boost::system::error_code last_error;
    for (const auto& endpoint : endpoints) {
        last_error = try_bind(acceptor, endpoint);
        // The first endpoint that binds wins. A failure only replaces last_error, so the reported
        // cause is the last endpoint's.
        if (!last_error) co_return std::move(acceptor);
    }
    co_return failure(error_from(last_error));
}

void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Only the soft limit is raised, up to the hard limit. A failing getrlimit or setrlimit leaves
    // the limit as it was.
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses RLIM_INFINITY for descriptors.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (wanted > limit.rlim_cur) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace cv_daemon
