#pragma once

#include "cv_common/log.hpp"

#include <string>

namespace cv_daemon {

// One event as one line: UTC time with microseconds, the level in five
// columns, the enclosing spans, the target, the message and the fields, and a
// line feed. With `colour`, ANSI styles mark the parts for a terminal.
std::string format_log_line(const cv_common::log::Event& event, bool colour);

}  // namespace cv_daemon
