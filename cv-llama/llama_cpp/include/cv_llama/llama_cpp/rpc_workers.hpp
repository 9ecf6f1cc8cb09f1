#pragma once

#include "cv_common/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv_llama::llama_cpp {

// A machine running llama.cpp's ggml-rpc-server that holds part of the model.
struct RpcWorker {
    std::string host;
    std::uint16_t port = 0;

    // "host:port", the form llama.cpp's RPC backend takes.
    std::string endpoint() const;
    bool operator==(const RpcWorker&) const = default;
};

// The workers listed in CV_LLAMA_RPC ("host:port[,host:port...]"); none when
// the variable is unset or blank. Hosts are names or IPv4 addresses, since
// llama.cpp's RPC client resolves IPv4 only and splits the endpoint at its
// first colon.
cv_common::Result<std::vector<RpcWorker>> rpc_workers_setting(std::optional<std::string_view> value);

// Connects to the worker and exchanges the RPC backend's greeting before
// `deadline`. llama.cpp's own client waits without limit for a host that
// never answers and ends the process when the connection or the greeting
// fails, so no worker is handed to it before it passed this check. The error
// names the worker.
cv_common::Status probe_rpc_worker(const RpcWorker& worker, std::chrono::steady_clock::time_point deadline);

}  // namespace cv_llama::llama_cpp
