#pragma once

#include "cv_common/error.hpp"
#include "cv_config/settings.hpp"

#include <chrono>

namespace cv_llama::llama_cpp {

using RpcWorker = cv_config::RpcWorker;

// Connects to the worker and exchanges the RPC backend's greeting before
// `deadline`. llama.cpp's own client waits without limit for a host that
// never answers and ends the process when the connection or the greeting
// fails, so no worker is handed to it before it passed this check. The error
// names the worker.
cv_common::Status probe_rpc_worker(const RpcWorker& worker, std::chrono::steady_clock::time_point deadline);

}  // namespace cv_llama::llama_cpp
