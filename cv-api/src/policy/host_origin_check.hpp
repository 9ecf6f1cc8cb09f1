#pragma once

#include "cv_config/engine_config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "policy/cors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_api {

// Keeps web pages away from a daemon on the user's own machine. A browser
// sends a page's requests with the host name the page used and, for requests
// that may change state, the page's origin; a page can forge neither.
// - Bound to a loopback address, the daemon serves only requests for a
//   loopback host or an allowed extra host name: a page on a rebinding domain
//   that resolves to 127.0.0.1 still sends its own domain.
// - A request other than GET or HEAD that carries an origin is served only
//   when the CORS settings allow that origin or its host is one the daemon
//   answers to: a form post or a no-cors fetch needs no preflight, so without
//   this any page could change the library.
// Requests without these headers, as curl and the SDKs send them, pass.
class CrossSiteCheck {
public:
    CrossSiteCheck(bool bound_to_loopback, std::vector<std::string> extra_hosts, CorsPolicy cors);

    // The 403 answer for a request that a page may have sent, else nothing.
    std::optional<Response> refusal(const Request& request) const;

private:
    // True for "host", "host:port" or "[v6]:port" naming a host the daemon
    // answers to.
    bool known_authority(std::string_view authority) const;

    bool bound_to_loopback_;
    std::vector<std::string> extra_hosts_;
    CorsPolicy cors_;
};

// The check for the configured bind address and CORS origins, with the
// `extra_hosts` of CV_ALLOWED_HOSTS.
CrossSiteCheck cross_site_check(const cv_config::EngineConfig& config, std::vector<std::string> extra_hosts);

}  // namespace cv_api
