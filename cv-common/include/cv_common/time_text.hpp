#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cv_common {

// RFC 3339 in UTC with the offset "+00:00"; a fraction of 3, 6 or 9 digits
// only when the sub-second part is not zero.
std::string timestamp_text(std::chrono::system_clock::time_point when);
std::string timestamp_now();

// "YYYY-MM-DDTHH:MM:SS" of the UTC second that holds `when`.
std::string utc_date_time_text(std::chrono::system_clock::time_point when);
// The same text appended to `out`.
void append_utc_date_time_text(std::string& out, std::chrono::system_clock::time_point when);

// Whole seconds since the Unix epoch.
std::int64_t unix_seconds_now();

}  // namespace cv_common
