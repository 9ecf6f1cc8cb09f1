/*
 * Picks the identifier carried by each request and writes its access log record. request_id_for
 * keeps the client's first x-request-id when it is printable and not blank, and otherwise asks
 * cv_common for a new one. log_access reads that id back from the request, together with the
 * method, the path and the milliseconds since the request was received.
 */
#include "policy/request_identity.hpp"

#include "cv_common/log.hpp"
#include "cv_common/random.hpp"

#include <algorithm>
#include <chrono>

namespace cv_api {

namespace {

constexpr std::string_view access_target = "cv_api::access";

bool is_usable_id(std::string_view value)
{
    // Only tab and bytes 32 to 126 count, so any control byte, DEL or non-ASCII byte such as UTF-8
    // makes the value unusable.
    const bool printable =
        std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    // An empty value counts as blank, since find_first_not_of returns npos on it.
    const bool blank = value.find_first_not_of(" \t") == std::string_view::npos;
    return printable && !blank;
}

}  // namespace

std::string request_id_for(const http::fields& headers)
{
    // Only the header that find returns is considered; a later x-request-id is ignored.
    if (const auto header = headers.find("x-request-id"); header != headers.end()) {
        const std::string_view value(header->value().data(), header->value().size());
        if (is_usable_id(value)) return std::string(value);
    }
    return cv_common::request_id();
}

void log_access(const Request& request, http::status status)
{
    namespace log = cv_common::log;
    // Returning early when logging is disabled also skips reading the clock.
    if (!log::enabled(log::Level::info, access_target)) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request.received_at());
    log::emit(log::Level::info, access_target, "[api] request",
              {log::text("request_id", request.request_id()), log::display("method", request.method_text()),
               log::text("path", request.path()), log::display("status", static_cast<unsigned>(status)),
               log::display("duration_ms", elapsed.count())});
}

}  // namespace cv_api
