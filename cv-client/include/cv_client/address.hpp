#pragma once

#include "cv_common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv_client {

inline constexpr std::string_view default_daemon_url = "http://127.0.0.1:38180";

// The daemon's base URL ("http://host:port", no trailing slash): `from_env`
// (CORVANE_HOST, a URL or a bare host[:port]) or the default, with the host
// and the port replaced when they are given on the command line. `host` may
// itself be a URL.
cv_common::Result<std::string> daemon_url(std::optional<std::string_view> from_env,
                                          std::optional<std::string_view> host, std::optional<std::uint16_t> port);

}  // namespace cv_client
