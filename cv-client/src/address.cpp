/*
 * Builds the daemon's base URL from a default, the CORVANE_HOST value, a host option and a port
 * option, each later source overriding what it names. Every piece is parsed the same way: a
 * missing scheme means http, and only http or https with a host passes. The result keeps only the
 * scheme, host and port, so any path or query given is dropped.
 */
#include "cv_client/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace cv_client {

namespace {

cv_common::Result<boost::urls::url> parse_base(std::string_view text)
{
    std::string with_scheme(text);
    if (with_scheme.find("://") == std::string::npos) with_scheme.insert(0, "http://");
    auto parsed = boost::urls::parse_uri(with_scheme);
    if (!parsed || parsed->host().empty() || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        return cv_common::fail("invalid daemon address: " + std::string(text));
    }
    return boost::urls::url(*parsed);
}

}  // namespace

cv_common::Result<std::string> daemon_url(std::optional<std::string_view> from_env,
                                          std::optional<std::string_view> host, std::optional<std::uint16_t> port)
{
    auto base = parse_base(default_daemon_url);
    if (from_env && !from_env->empty()) {
        // A variable that is set but empty counts as unset and keeps the default.
        base = parse_base(*from_env);
        if (!base) return cv_common::fail("invalid daemon address in CORVANE_HOST: " + std::string(*from_env));
    }
    if (host) {
        auto given = parse_base(*host);
        if (!given) return std::unexpected(given.error());
        base->set_scheme(given->scheme());
        base->set_encoded_host(given->encoded_host());
        // "--host name" keeps the port already chosen; "--host name:port" sets it.
        if (given->has_port()) base->set_port(given->port());
    }
    // The port option is applied last, so it wins over a port from the environment or from "--host
    // name:port".
    if (port) base->set_port_number(*port);
    std::string url = std::string(base->scheme()) + "://" + std::string(base->encoded_host_and_port());
    return url;
}

}  // namespace cv_client
