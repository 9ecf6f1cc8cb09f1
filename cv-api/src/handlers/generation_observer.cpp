/*
 * Builds the callback that runs when a generation ends. It hands the report to the metrics and
 * writes one info line with the token counts, the time to first token and the decode speed.
 */
#include "handlers/chat_completion.hpp"

#include "cv_common/log.hpp"

#include <fmt/format.h>

namespace cv_api {

namespace {

namespace log = cv_common::log;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

cv_llama::GenerationObserver generation_observer(std::shared_ptr<Metrics> metrics, std::string request_id,
                                                 Clock::time_point arrival)
{
    return [metrics = std::move(metrics), request_id = std::move(request_id),
            arrival](const cv_llama::GenerationReport& report) {
        metrics->generation_ended(report);
        // Stays "none" when no token was produced; the first-token metric is then not recorded.
        std::string first_token = "none";
        if (report.first_token_at) {
            // Measured from the request's arrival, so any queueing and model loading count too. A
            // first token 0.25 s after arrival logs "0.250".
            const auto delay = *report.first_token_at - arrival;
            metrics->first_token(delay);
            first_token = fmt::format("{:.3f}", seconds(delay));
        }
        const double decode_seconds = seconds(report.decode_time);
        // A zero decode time gives 0.0 instead of dividing by zero. 120 tokens in 2.0 s give
        // "60.0".
        const double per_second = decode_seconds > 0 ? report.usage.completion_tokens / decode_seconds : 0.0;
        log::emit(log::Level::info, "cv_api", "generation ended",
                  {log::text("request_id", request_id), log::display("prompt_tokens", report.usage.prompt_tokens),
                   log::display("cached_tokens", report.usage.cached_tokens),
                   log::display("generated_tokens", report.usage.completion_tokens),
                   log::display("first_token_seconds", first_token),
                   log::display("tokens_per_second", fmt::format("{:.1f}", per_second)),
                   log::display("finish_reason", cv_llama::end_text(report.end))});
    };
}

}  // namespace cv_api
