/*
 * Formats system-clock instants as UTC text and reads the current clock. Whole seconds go through
 * append_utc_date_time_text, which breaks the instant down with gmtime_r. timestamp_text builds on
 * it and adds the shortest fraction that holds the sub-second part exactly, then an explicit
 * "+00:00" offset.
 */
#include "cv_common/time_text.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace cv_common {

std::string utc_date_time_text(std::chrono::system_clock::time_point when)
{
    std::string text;
    append_utc_date_time_text(text, when);
    return text;
}

void append_utc_date_time_text(std::string& out, std::chrono::system_clock::time_point when)
{
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&time, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted back to calendar numbers.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string timestamp_text(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // floor rather than truncation, so an instant before the epoch still leaves a fraction in [0,
    // 1 s).
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto nanos = duration_cast<nanoseconds>(when - seconds).count();

    std::string text = utc_date_time_text(seconds);
    // Millisecond, microsecond or nanosecond precision, whichever is exact: 250 ms gives ".250",
    // 123456 µs gives ".123456", 5 ns gives ".000000005", and a whole second gets no fraction.
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

std::string timestamp_now() { return timestamp_text(std::chrono::system_clock::now()); }

std::int64_t unix_seconds_now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace cv_common
