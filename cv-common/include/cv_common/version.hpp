#pragma once

#include <string_view>

namespace cv_common {

// The daemon's version: printed by --version, reported by health and status.
inline constexpr std::string_view version = "0.0.3";

}  // namespace cv_common
