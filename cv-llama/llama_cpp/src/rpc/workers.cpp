/*
 * Checks that a worker speaks the RPC backend's protocol before it is used. probe_rpc_worker
 * connects with a deadline, then exchange_greeting sends a hello request and reads and checks the
 * versioned answer. Every step goes through rpc_socket calls bounded by that same deadline, and
 * errors from either step get context that names the worker.
 */
#include "rpc/workers.hpp"

#include "rpc/protocol.hpp"
#include "rpc/socket.hpp"

#include <ggml-rpc.h>

#include <array>
#include <cstring>

namespace cv_llama::llama_cpp {
namespace {

// The settings list no more workers than llama.cpp can register.
static_assert(cv_config::max_rpc_workers <= GGML_RPC_MAX_SERVERS);

using cv_common::Status;
using rpc_protocol::hello_answer_size;
using rpc_protocol::hello_request_size;
using rpc_socket::Clock;

Status exchange_greeting(int fd, Clock::time_point deadline)
{
    // The request is one command byte, then an eight-byte payload size in host byte order, then a
    // zeroed payload of hello_request_size bytes.
    std::array<unsigned char, 1 + sizeof(std::uint64_t) + hello_request_size> request{};
    request[0] = rpc_protocol::hello;
    std::memcpy(&request[1], &hello_request_size, sizeof(hello_request_size));
    if (auto sent = rpc_socket::send_all(fd, request, deadline); !sent) return sent;

    std::uint64_t answer_size = 0;
    std::array<unsigned char, sizeof(answer_size)> size_bytes{};
    if (auto received = rpc_socket::receive_all(fd, size_bytes, deadline); !received) return received;
    std::memcpy(&answer_size, size_bytes.data(), sizeof(answer_size));
    // An answer size other than the hello size means the peer did not answer a greeting, and its
    // payload is not read.
    if (answer_size != hello_answer_size) return cv_common::fail("the answer is not an RPC greeting");
    std::array<unsigned char, hello_answer_size> answer{};
    if (auto received = rpc_socket::receive_all(fd, answer, deadline); !received) return received;
    const unsigned major = answer[0];
    const unsigned minor = answer[1];
    // The major versions must match exactly; the worker's minor version may be equal to this
    // build's or lower, but not higher.
    if (major != RPC_PROTO_MAJOR_VERSION || minor > RPC_PROTO_MINOR_VERSION) {
        return cv_common::fail("the worker speaks RPC protocol " + std::to_string(major) + "." + std::to_string(minor) +
                               ", this build speaks " + std::to_string(RPC_PROTO_MAJOR_VERSION) + "." +
                               std::to_string(RPC_PROTO_MINOR_VERSION));
    }
    return {};
}

}  // namespace

Status probe_rpc_worker(const RpcWorker& worker, Clock::time_point deadline)
{
    auto socket = rpc_socket::connect_to(worker, deadline);
    if (!socket) return std::unexpected(socket.error().context("cannot connect to RPC worker " + worker.endpoint()));
    if (auto greeted = exchange_greeting(socket->get(), deadline); !greeted) {
        return std::unexpected(
            greeted.error().context("RPC worker " + worker.endpoint() + " does not answer as ggml-rpc-server"));
    }
    return {};
}

}  // namespace cv_llama::llama_cpp
