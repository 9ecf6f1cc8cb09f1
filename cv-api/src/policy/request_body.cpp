/*
 * Checks whether a Content-Type names JSON, and turns failures in reading or decoding a body into
 * the status and text of a refusal. is_json_media_type trims and splits the essence into type and
 * subtype. It checks each semicolon-separated parameter with token and quoted-string rules, and
 * then accepts only application/json or an application subtype ending in +json. The rejection_for
 * overloads and unsupported_media_type build BodyRejection values, which invalid_json_body wraps
 * in the error envelope.
 */
#include "policy/request_body.hpp"

#include "http/api_error.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

namespace cv_api {

namespace {

// RFC 9110 token characters.
bool is_token(std::string_view text)
{
    // Casting through unsigned char keeps std::isalnum defined for bytes above 127. An empty text
    // is never a token.
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return std::isalnum(c) || specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool is_quoted_string(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            if (++i + 1 >= text.size()) return false;
        } else if (text[i] == '"') {
            return false;
        }
    }
    return true;
}

std::string_view trim_ows(std::string_view text)
{
    // Empty or all-whitespace text gives an empty view. Otherwise spaces and tabs are cut from
    // both ends.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool valid_parameter(std::string_view parameter)
{
    // "charset=utf-8" passes. "charset" has no '=' and fails. "charset=" fails because an empty
    // value is neither a token nor a quoted string.
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view value = parameter.substr(equals + 1);
    return is_token(parameter.substr(0, equals)) && (is_token(value) || is_quoted_string(value));
}

}  // namespace

bool is_json_media_type(std::string_view content_type)
{
    const auto semicolon = content_type.find(';');
    // substr(0, npos) takes the whole text when there are no parameters.
    const std::string_view essence = trim_ows(content_type.substr(0, semicolon));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    // Both halves must be non-empty tokens, so "application/", "/json" and "application /json" are
    // refused.
    if (!is_token(type) || !is_token(subtype)) return false;

    // A quoted parameter value holding a semicolon is split apart here and
    // refused; no JSON client sends one.
    std::string_view parameters = semicolon == std::string_view::npos ? "" : content_type.substr(semicolon + 1);
    while (!parameters.empty()) {
        const auto next = parameters.find(';');
        const std::string_view parameter = trim_ows(parameters.substr(0, next));
        // Empty pieces are skipped, so a trailing ';' or ";;" between parameters is accepted.
        if (!parameter.empty() && !valid_parameter(parameter)) return false;
        parameters = next == std::string_view::npos ? "" : parameters.substr(next + 1);
    }

    // size > 5 requires something before "+json". "vnd.api+json" is accepted, but a subtype of
    // just "+json" is not.
    const bool json_subtype =
        boost::beast::iequals(subtype, "json") ||
        (subtype.size() > 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json"));
    // All comparisons ignore case, so "Application/JSON; charset=utf-8" is accepted, while
    // "text/json" is refused.
    return boost::beast::iequals(type, "application") && json_subtype;
}

BodyRejection unsupported_media_type()
{
    return {http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"};
}

BodyRejection rejection_for(const BodyReadError& error)
{
    // too_large is tested first, so an oversized body always gets 413 whatever its description
    // says.
    if (error.too_large) {
        return {http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
    }
    return {http::status::bad_request, "Failed to buffer the request body: " + error.description};
}

BodyRejection rejection_for(const cv_common::json::DecodeError& error)
{
    // Only syntax errors give 400. Every other decode error kind is a failure to fit the record
    // and gives 422.
    if (error.kind == cv_common::json::DecodeError::Kind::syntax) {
        return {http::status::bad_request, "Failed to parse the request body as JSON: " + error.text_with_path()};
    }
    return {http::status::unprocessable_entity,
            "Failed to deserialize the JSON body into the target type: " + error.text_with_path()};
}

Response invalid_json_body(const BodyRejection& rejection, std::string_view code)
{
    return api_error(rejection.status, "invalid JSON request body: " + rejection.text, "invalid_request_error", code);
}

}  // namespace cv_api
