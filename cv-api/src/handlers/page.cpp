#include "handlers/handlers.hpp"

#include "cv_common/text.hpp"

namespace cv_api::handlers {

namespace {

// Only the daemon's own files run, style and are fetched; nothing may frame
// the page, post a form or change its base.
constexpr std::string_view content_security_policy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether an if-none-match value names `etag` (weakly compared) or is "*".
bool matches_etag(std::string_view header, std::string_view etag)
{
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view candidate = cv_common::trim_unicode_whitespace(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (candidate.starts_with("W/")) candidate.remove_prefix(2);
        if (candidate == "*" || candidate == etag) return true;
    }
    return false;
}

}  // namespace

awaitable<Response> page_asset(const page::Asset& asset, const ApiState&, Request& request)
{
    // Revalidated on every load, so a new daemon's page is never stale.
    const bool unchanged = matches_etag(request.header("if-none-match"), asset.etag);
    Response response = empty_response(unchanged ? http::status::not_modified : http::status::ok);
    auto& headers = response.message;
    headers.set(http::field::etag, asset.etag);
    headers.set(http::field::cache_control, "no-cache");
    headers.set("content-security-policy", content_security_policy);
    headers.set("x-content-type-options", "nosniff");
    if (!unchanged) {
        headers.set(http::field::content_type, asset.content_type);
        headers.body().assign(asset.bytes);
    }
    co_return response;
}

}  // namespace cv_api::handlers
