#pragma once

#include "cv_config/engine_config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cv_api {

// The cross-origin rules for browser clients. Answers every OPTIONS request
// itself and marks every other response.
class CorsPolicy {
public:
    // Entries are trimmed; "*" allows every origin; entries that are not valid
    // header values are skipped.
    explicit CorsPolicy(const std::vector<std::string>& origins);

    // The answer to an OPTIONS request, to any path.
    Response preflight(const Request& request) const;
    // True when `origin`, a request's origin header, is allowed.
    bool allows(std::string_view origin) const;
    // Adds the allowed origin, when any, and `vary` to a response.
    void decorate(const Request& request, http::fields& response_headers) const;
    // The same for a request whose `origin` header has this value (empty when
    // it has none or could not be read).
    void decorate(std::string_view origin, http::fields& response_headers) const;

private:
    bool any_origin_ = false;
    std::vector<std::string> allowed_;
};

CorsPolicy cors_layer(const cv_config::EngineConfig& config);

}  // namespace cv_api
