#pragma once

#include "cv_common/error.hpp"
#include "cv_common/file_descriptor.hpp"
#include "rpc/workers.hpp"

#include <chrono>
#include <span>

// Plain POSIX sockets for talking to RPC workers with deadlines: llama.cpp's
// own client has none, and these few calls need no event loop.
namespace cv_llama::llama_cpp::rpc_socket {

using Clock = std::chrono::steady_clock;

// Marks a socket non-blocking and close-on-exec, and keeps writes to a closed
// peer from raising SIGPIPE where the platform does that per socket.
void prepare(int fd);

// A non-blocking TCP connection to the worker's first IPv4 address (the
// address llama.cpp's client would use), established before `deadline`.
cv_common::Result<cv_common::FileDescriptor> connect_to(const RpcWorker& worker, Clock::time_point deadline);

// Whole writes and reads on a non-blocking socket, failing at `deadline`.
cv_common::Status send_all(int fd, std::span<const unsigned char> bytes, Clock::time_point deadline);
cv_common::Status receive_all(int fd, std::span<unsigned char> bytes, Clock::time_point deadline);

// One send without waiting; the bytes written, 0 when the socket is full.
cv_common::Result<std::size_t> send_some(int fd, std::span<const unsigned char> bytes);

}  // namespace cv_llama::llama_cpp::rpc_socket
