#pragma once

#include "http/http.hpp"

#include <string>
#include <string_view>

namespace cv_api {

// A response head as it goes on the wire: the status line, the fields in
// their order and the blank line, followed by `body`. One buffer makes one
// send for a whole small response.
std::string wire_text(const http::response_header<>& head, std::string_view body = {});

}  // namespace cv_api
