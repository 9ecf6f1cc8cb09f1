#pragma once

#include "cv_common/log.hpp"

#include <string>

namespace cv_daemon {

// Appends one event as one line to `line`: UTC time with microseconds, the
// level in five columns, the enclosing spans, the target, the message and the
// fields, and a line feed. With `colour`, ANSI styles mark the parts for a
// terminal. Appending lets a caller reuse one buffer for every event.
void append_log_line(std::string& line, const cv_common::log::Event& event, bool colour);

}  // namespace cv_daemon
