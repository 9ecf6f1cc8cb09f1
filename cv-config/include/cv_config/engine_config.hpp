#pragma once

#include "cv_common/error.hpp"
#include "cv_common/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_config {

using cv_common::Result;
using cv_common::Status;

// The daemon's whole set of settings, persisted as config.json in the
// application-support folder. Fixed once the daemon serves.
struct EngineConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 38180;
    std::optional<std::string> model_path;
    std::string default_model_id = "local-gguf";
    std::uint32_t max_tokens_default = 4096;
    float temperature_default = 0.7f;
    std::optional<std::string> api_key;
    std::vector<std::string> cors_origins;
    bool expose_model_path = false;
    std::uint64_t max_request_bytes = 1048576;
    std::uint64_t max_concurrent_requests = 4;
    std::uint32_t requests_per_minute = 0;

    // The stored configuration, created from the defaults when missing.
    static Result<EngineConfig> load_or_default();
    // Validates, then writes config.json (mode 0600).
    Status save() const;
    Status validate() const;
    // True when `host` is not a loopback host.
    bool public_bind_requires_api_key() const;
    Status validate_public_bind() const;
    // "http://{host}:{port}", host as stored.
    std::string endpoint() const;

    // The file layout: two-space indentation, no newline after the last brace.
    std::string to_file_text() const;
    static cv_common::json::Decoded<EngineConfig> from_file_text(std::string_view text);

    bool operator==(const EngineConfig&) const = default;
};

// "localhost" in any letter case, an IPv4 address in 127.0.0.0/8 or the IPv6
// loopback address (written without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace cv_config
