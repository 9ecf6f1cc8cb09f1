/*
 * Writes a debug record when a request starts and another when it finishes. finish raises the
 * level to error for any status of 500 or above. Latency is measured from the request's
 * received_at. The trace keeps a reference to the request, so the request must outlive it.
 */
#include "policy/request_trace.hpp"

#include "cv_common/log.hpp"

#include <chrono>

namespace cv_api {

namespace {

namespace log = cv_common::log;

constexpr std::string_view trace_target = "cv_api::trace";

}  // namespace

RequestTrace::RequestTrace(const Request& request) : request_(request)
{
    if (!log::enabled(log::Level::debug, trace_target)) return;
    log::emit(log::Level::debug, trace_target, "started processing request",
              {log::display("method", request_.method_text()), log::text("uri", request_.target())});
}

void RequestTrace::finish(http::status status) const
{
    // Example: 503 gives an error-level "response failed" record, and 404 gives a debug "finished
    // processing request" record.
    const bool failed = static_cast<unsigned>(status) >= 500;
    const log::Level level = failed ? log::Level::error : log::Level::debug;
    // The level is chosen before the enabled check, so failures are still recorded when debug
    // output is off.
    if (!log::enabled(level, trace_target)) return;
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               request_.received_at());
    log::emit(level, trace_target, failed ? "response failed" : "finished processing request",
              {log::display("method", request_.method_text()), log::text("uri", request_.target()),
               log::display("status", static_cast<unsigned>(status)), log::display("latency_ms", latency.count())});
}

}  // namespace cv_api
