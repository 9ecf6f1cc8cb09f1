/*
 * Wraps a parsed head that must outlive the Request, since path_ is a view into the head's target
 * text; route parameters are looked up by a linear scan in the order they were set.
 */
#include "http/request.hpp"

namespace cv_api {

namespace {

std::string_view path_of(std::string_view target)
{
    // For "/search?q=x" this gives "/search"; for "?a=1" it gives an empty path, which becomes
    // "/".
    std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

}  // namespace

Request::Request(const http::request_header<>& head, BodySource& body)
    : head_(&head), body_(&body), path_(path_of(as_view(head.target()))), received_at_(std::chrono::steady_clock::now())
{
}

std::string_view Request::param(std::string_view name) const
{
    for (const auto& [key, value] : params_) {
        if (key == name) return value;
    }
    return {};
}

}  // namespace cv_api
