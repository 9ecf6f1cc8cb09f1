#include "policy/cors.hpp"

#include "cv_common/text.hpp"

#include <algorithm>

namespace cv_api {

namespace {

// Responses vary with these request headers, so caches must not share an answer across origins.
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

bool is_header_value(std::string_view text)
{
    // Rejects control characters other than tab, and DEL.
    return std::ranges::none_of(text, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

}  // namespace

CorsPolicy::CorsPolicy(const std::vector<std::string>& origins)
{
    for (const std::string& origin : origins) {
        const std::string_view trimmed = cv_common::trim_unicode_whitespace(origin);
        // "*" also passes the checks below and lands in the list, which is harmless since
        // any_origin_ is checked first.
        if (trimmed == "*") any_origin_ = true;
        if (!trimmed.empty() && is_header_value(trimmed)) allowed_.emplace_back(trimmed);
    }
}

Response CorsPolicy::preflight(const Request& request) const
{
    Response response = empty_response(http::status::ok);
    response.message.set(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
    response.message.set(http::field::access_control_allow_headers, "authorization,content-type,x-request-id");
    decorate(request, response.message);
    return response;
}

bool CorsPolicy::allows(std::string_view origin) const
{
    // An empty origin never matches the list.
    return any_origin_ || (!origin.empty() && std::ranges::find(allowed_, origin) != allowed_.end());
}

void CorsPolicy::decorate(const Request& request, http::fields& response_headers) const
{
    decorate(request.header("origin"), response_headers);
}

void CorsPolicy::decorate(std::string_view origin, http::fields& response_headers) const
{
    // With the wildcard configured, "*" is sent instead of the request's origin.
    if (any_origin_) {
        response_headers.set(http::field::access_control_allow_origin, "*");
    } else if (allows(origin)) {
        response_headers.set(http::field::access_control_allow_origin, origin);
    }
    // Vary is set even when no origin is allowed, and an existing value is extended:
    // "accept-encoding" becomes "accept-encoding, origin, access-control-request-method,
    // access-control-request-headers".
    const auto vary = response_headers.find(http::field::vary);
    if (vary == response_headers.end()) {
        response_headers.set(http::field::vary, vary_value);
    } else {
        std::string joined(vary->value());
        response_headers.set(http::field::vary, joined.append(", ").append(vary_value));
    }
}

CorsPolicy cors_layer(const cv_config::EngineConfig& config) { return CorsPolicy(config.cors_origins); }

}  // namespace cv_api
