/*
 * Matches request paths against route patterns kept as segment lists, and runs the handler of the
 * first route whose path and method both match. Routes are tried in the order they were added. A
 * path match with another method adds that method to the Allow list instead of running. Parameter
 * segments are percent-decoded and must be valid UTF-8 before they reach the handler through
 * set_params. pattern_for and admission_for use the first match by path alone and ignore the
 * method.
 */
#include "router.hpp"

#include "http/api_error.hpp"

#include "cv_common/text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <optional>

namespace cv_api {

namespace {

// Expects a leading '/'. Example: "/v1/model-library/:id/load" gives
// {"v1","model-library",":id","load"}, "/" gives one empty segment, and "/a/" gives {"a",""}.
std::vector<std::string> split_segments(std::string_view path)
{
    std::vector<std::string> segments;
    std::size_t start = 1;  // past the leading "/"
    while (true) {
        const auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

bool is_parameter(std::string_view segment) { return segment.starts_with(':'); }

bool matches(const std::vector<std::string>& pattern, std::string_view path)
{
    // Walks the path without allocating. Each pattern segment must line up with exactly one path
    // segment.
    if (!path.starts_with('/')) return false;
    std::size_t start = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto slash = path.find('/', start);
        const bool last = i + 1 == pattern.size();
        // The path must end exactly at the last pattern segment. Pattern {"health"} against
        // "/health/" finds a slash on the last segment and fails, and a path that is too short
        // runs out of slashes early.
        if (last != (slash == std::string_view::npos)) return false;
        const std::string_view segment = path.substr(start, slash - start);
        // A parameter matches any non-empty segment, so "/v1/model-library//load" does not match
        // ":id". A literal segment must be equal byte for byte, with no case folding or decoding.
        if (is_parameter(pattern[i]) ? segment.empty() : segment != pattern[i]) return false;
        start = slash + 1;
    }
    return true;
}

std::optional<std::string> percent_decoded_utf8(std::string_view segment)
{
    // A malformed escape such as "%zz" fails here. A well-formed escape that decodes to invalid
    // UTF-8, such as "%ff", fails at the check below.
    const auto encoded = boost::urls::make_pct_string_view(segment);
    if (!encoded) return std::nullopt;
    std::string decoded = encoded->decode();
    if (!cv_common::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

// Appends with commas, and GET becomes "GET,HEAD" because GET routes also answer HEAD. Example: a
// path with GET and POST routes asked with DELETE gives "GET,HEAD,POST".
std::string allowed_methods(std::string_view allow, http::verb method)
{
    std::string joined(allow);
    if (!joined.empty()) joined.push_back(',');
    return joined.append(method == http::verb::get ? "GET,HEAD" : std::string_view(http::to_string(method)));
}

}  // namespace

Router& Router::add(http::verb method, std::string_view pattern, Handler handler, Admission admission)
{
    // The pattern is split once here, so matching never re-splits it.
    routes_.push_back({method, std::string(pattern), split_segments(pattern), std::move(handler), admission});
    return *this;
}

const Router::Route* Router::first_for_path(std::string_view path) const
{
    // A linear scan in the order the routes were added, so an earlier route shadows a later one
    // with the same path shape.
    const auto found =
        std::ranges::find_if(routes_, [path](const Route& route) { return matches(route.segments, path); });
    return found == routes_.end() ? nullptr : &*found;
}

std::string_view Router::pattern_for(std::string_view path) const
{
    const Route* route = first_for_path(path);
    return route ? std::string_view(route->pattern) : "unmatched";
}

Admission Router::admission_for(std::string_view path) const
{
    const Route* route = first_for_path(path);
    // A path with no route gets Admission::guarded, the same default that add uses.
    return route ? route->admission : Admission::guarded;
}

boost::asio::awaitable<Response> Router::route(const ApiState& state, Request& request) const
{
    // HEAD looks up GET routes, but the request keeps its HEAD method for the handler.
    const http::verb method = request.method() == http::verb::head ? http::verb::get : request.method();
    std::string allow;
    for (const Route& route : routes_) {
        if (!matches(route.segments, request.path())) continue;
        if (route.method != method) {
            allow = allowed_methods(allow, route.method);
            continue;
        }
        // segments lines up index for index with route.segments, because matches has already
        // required equal counts.
        std::vector<std::pair<std::string, std::string>> params;
        const auto segments = split_segments(request.path());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (!is_parameter(route.segments[i])) continue;
            auto decoded = percent_decoded_utf8(segments[i]);
            if (!decoded) {
                co_return text_response(http::status::bad_request,
                                        "Invalid URL: path segment is not percent-encoded UTF-8");
            }
            params.emplace_back(route.segments[i].substr(1), std::move(*decoded));
        }
        request.set_params(std::move(params));
        // The first route matching both path and method answers, and later routes are never tried.
        co_return co_await route.handler(state, request);
    }
    // With no path match at all the answer is the 404 envelope. With at least one path match under
    // another method it is an empty 405 that lists those methods in Allow.
    if (allow.empty()) co_return api_error(http::status::not_found, "not found", "invalid_request_error", "not_found");
    Response response = empty_response(http::status::method_not_allowed);
    response.message.set(http::field::allow, allow);
    co_return response;
}

}  // namespace cv_api
