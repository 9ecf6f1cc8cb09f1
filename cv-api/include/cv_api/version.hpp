#pragma once

#include <string_view>

namespace cv_api {

// Reported by the health and status answers.
inline constexpr std::string_view version = "0.0.3";

}  // namespace cv_api
