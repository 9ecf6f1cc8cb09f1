#pragma once

#include <boost/beast/http.hpp>

// The HTTP vocabulary of the API: Beast's message types under a short name.
namespace cv_api {

namespace http = boost::beast::http;

}  // namespace cv_api
