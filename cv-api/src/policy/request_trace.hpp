#pragma once

#include "http/http.hpp"
#include "http/request.hpp"

namespace cv_api {

// The outermost layer: debug records of each request's start and finish, and
// an error record for every answer of 500 and above.
class RequestTrace {
public:
    explicit RequestTrace(const Request& request);
    void finish(http::status status) const;

private:
    const Request& request_;
};

}  // namespace cv_api
