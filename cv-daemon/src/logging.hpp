#pragma once

#include "cv_common/error.hpp"
#include "cv_config/log_filter.hpp"

namespace cv_daemon {

// Sends every event that passes `filter` to standard output (coloured unless
// NO_COLOR is set) and to the day's file "corvane.log.YYYY-MM-DD" (UTC) in
// the logs folder, through a bounded queue drained by one writer thread.
// Call once.
cv_common::Status init_logging(cv_config::LogFilter filter);

}  // namespace cv_daemon
