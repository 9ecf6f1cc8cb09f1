/*
 * Decides whether a request may have come from a web page that the daemon should not serve.
 * refusal checks in a fixed order: more than one Host header (400), then a Host naming an unknown
 * host while the check is bound to loopback (403), then, for methods other than GET and HEAD only,
 * more than one Origin or an Origin that is neither allowed by CORS nor naming a known host (403).
 * authority_host and origin_authority break header text into a host for known_authority, which
 * compares it with loopback names and the extra hosts. cross_site_check builds the check from the
 * config, passing the negation of public_bind_requires_api_key as the loopback flag.
 */
#include "policy/host_origin_check.hpp"

#include "cv_common/text.hpp"
#include "http/api_error.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace cv_api {

namespace {

// Error type shared by the 403 refusals; the duplicate-Host answer uses invalid_request_error
// instead.
constexpr std::string_view type = "permission_error";

// The host part of an authority, brackets of an IPv6 literal removed; nothing
// when anything but a port in digits follows it.
std::optional<std::string_view> authority_host(std::string_view authority)
{
    std::string_view host;
    std::string_view rest;
    // Bracketed IPv6 form: "[::1]:8080" gives host "::1" and rest ":8080"; "[::1" with no closing
    // bracket gives nothing.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        // Without a colon, substr(0, npos) keeps the whole text as the host and rest stays empty.
        // Example: "localhost:3000" gives host "localhost" and rest ":3000".
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    // Rest must be empty or ':' followed only by digits. all_of over an empty range is true, so a
    // lone ':' passes, while "host:80x" or "[::1]x" yields nothing.
    if (!rest.empty() &&
        (rest.front() != ':' || !std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; })))
        return std::nullopt;
    return host;
}

// The authority of an http or https origin; nothing for any other origin,
// "null" included.
std::optional<std::string_view> origin_authority(std::string_view origin)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && boost::beast::iequals(origin.substr(0, scheme.size()), scheme))
            return origin.substr(scheme.size());
    }
    return std::nullopt;
}

Response origin_refusal()
{
    return api_error(http::status::forbidden, "cross-origin request is not allowed", type, "origin_not_allowed");
}

}  // namespace

CrossSiteCheck::CrossSiteCheck(bool bound_to_loopback, std::vector<std::string> extra_hosts, CorsPolicy cors)
    : bound_to_loopback_(bound_to_loopback), extra_hosts_(std::move(extra_hosts)), cors_(std::move(cors))
{
}

// An authority whose port part is malformed counts as unknown. Extra host names are compared
// case-insensitively and without a port.
bool CrossSiteCheck::known_authority(std::string_view authority) const
{
    const auto host = authority_host(authority);
    if (!host) return false;
    return cv_config::is_loopback_host(*host) || std::ranges::any_of(extra_hosts_, [&](const std::string& name) {
               return boost::beast::iequals(name, *host);
           });
}

std::optional<Response> CrossSiteCheck::refusal(const Request& request) const
{
    // Judged by one of several, a request could pass with a loopback Host
    // or Origin while a proxy or browser goes by another.
    if (request.head().count(http::field::host) > 1)
        return api_error(http::status::bad_request, "request has more than one Host header", "invalid_request_error",
                         "invalid_request");
    // An empty or absent Host skips this check, so clients that send none pass, and a check not
    // bound to loopback never looks at Host here.
    const std::string_view host = request.header("host");
    if (bound_to_loopback_ && !host.empty() && !known_authority(host))
        return api_error(http::status::forbidden, "request host is not allowed", type, "host_not_allowed");

    // GET and HEAD return before Origin is looked at, so only the other methods face the origin
    // rules below.
    const bool reads_only = request.method() == http::verb::get || request.method() == http::verb::head;
    const std::string_view origin = request.header("origin");
    if (reads_only) return std::nullopt;
    if (request.head().count(http::field::origin) > 1) return origin_refusal();
    // No Origin passes. An Origin allowed by the CORS policy passes before its form is parsed.
    if (origin.empty() || cors_.allows(origin)) return std::nullopt;
    const auto authority = origin_authority(origin);
    if (authority && known_authority(*authority)) return std::nullopt;
    return origin_refusal();
}

CrossSiteCheck cross_site_check(const cv_config::EngineConfig& config, std::vector<std::string> extra_hosts)
{
    return CrossSiteCheck(!config.public_bind_requires_api_key(), std::move(extra_hosts), cors_layer(config));
}

}  // namespace cv_api
