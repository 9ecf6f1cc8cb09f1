#pragma once

#include "cv_common/error.hpp"

#include <string_view>

namespace cv_daemon {

// The environment variable whose directives replace the default log filter.
inline constexpr std::string_view log_filter_variable = "CV_LOG";

// Sends every recorded event to standard output (coloured when it is a
// terminal and NO_COLOR is unset or empty) and to the day's file "corvane.log.YYYY-MM-DD" (UTC) in the logs
// folder, through a bounded queue drained by one writer thread. Call once.
cv_common::Status init_logging();

}  // namespace cv_daemon
