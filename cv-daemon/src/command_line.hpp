#pragma once

#include "cv_config/engine_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cv_daemon {

inline constexpr std::string_view program_name = "corvane-daemon";

// The parsed command line. An option that was not given leaves the stored
// configuration alone.
struct Args {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> model;
    std::optional<std::string> model_id;
    std::optional<std::string> api_key;
    std::vector<std::string> cors_origins;
    bool expose_model_path = false;
    std::optional<std::uint64_t> max_request_bytes;
    std::optional<std::uint64_t> max_concurrent_requests;
    std::optional<std::uint32_t> requests_per_minute;

    // Replaces every field of `config` that was given on the command line,
    // except a port of 0: any free port, for this run only.
    void overlay(cv_config::EngineConfig& config) const;
    // The port to bind: 0 (the system picks one) for `--port 0`, else the
    // configured one.
    std::uint16_t listen_port(const cv_config::EngineConfig& config) const { return port == 0 ? 0 : config.port; }
};

// The process ends here: help or version text (status 0, standard output), or
// a usage error (status 2, standard error).
struct EarlyExit {
    int status;
    std::string text;
};

std::variant<Args, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace cv_daemon
