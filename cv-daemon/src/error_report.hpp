#pragma once

#include "cv_common/error.hpp"

#include <string>

namespace cv_daemon {

// "Error: {message}", then for a chain of causes a blank line, "Caused by:"
// and each cause indented by four spaces (numbered from 0 when there are two
// or more), ending with a line feed.
std::string error_report(const cv_common::Error& error);

}  // namespace cv_daemon
