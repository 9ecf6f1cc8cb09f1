#include "cv_llama/llama_cpp/rpc_workers.hpp"

#include "cv_common/text.hpp"
#include "rpc/protocol.hpp"
#include "rpc/socket.hpp"

#include <ggml-rpc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace cv_llama::llama_cpp {
namespace {

using cv_common::Error;
using cv_common::Result;
using cv_common::Status;
using rpc_protocol::hello_answer_size;
using rpc_protocol::hello_request_size;
using rpc_socket::Clock;

Result<RpcWorker> parse_worker(std::string_view entry)
{
    const std::string quoted = "'" + std::string(entry) + "'";
    const auto colon = entry.rfind(':');
    if (entry.empty()) return cv_common::fail("the list has an empty entry");
    if (colon == std::string_view::npos || colon == 0) return cv_common::fail(quoted + " is not host:port");
    const std::string_view host = entry.substr(0, colon);
    const std::string_view port_text = entry.substr(colon + 1);
    const bool plain_host = std::ranges::none_of(host, [](unsigned char c) {
        return c <= ' ' || c == 0x7f || c == ':' || c == '[' || c == ']' || c == '/' || c == ',';
    });
    if (!plain_host) return cv_common::fail(quoted + ": the host must be a name or an IPv4 address");
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return cv_common::fail(quoted + ": the port must be a number from 1 to 65535");
    }
    return RpcWorker{std::string(host), static_cast<std::uint16_t>(port)};
}

Status exchange_greeting(int fd, Clock::time_point deadline)
{
    std::array<unsigned char, 1 + sizeof(std::uint64_t) + hello_request_size> request{};
    request[0] = rpc_protocol::hello;
    std::memcpy(&request[1], &hello_request_size, sizeof(hello_request_size));
    if (auto sent = rpc_socket::send_all(fd, request, deadline); !sent) return sent;

    std::uint64_t answer_size = 0;
    std::array<unsigned char, sizeof(answer_size)> size_bytes{};
    if (auto received = rpc_socket::receive_all(fd, size_bytes, deadline); !received) return received;
    std::memcpy(&answer_size, size_bytes.data(), sizeof(answer_size));
    if (answer_size != hello_answer_size) return cv_common::fail("the answer is not an RPC greeting");
    std::array<unsigned char, hello_answer_size> answer{};
    if (auto received = rpc_socket::receive_all(fd, answer, deadline); !received) return received;
    const unsigned major = answer[0];
    const unsigned minor = answer[1];
    if (major != RPC_PROTO_MAJOR_VERSION || minor > RPC_PROTO_MINOR_VERSION) {
        return cv_common::fail("the worker speaks RPC protocol " + std::to_string(major) + "." + std::to_string(minor) +
                               ", this build speaks " + std::to_string(RPC_PROTO_MAJOR_VERSION) + "." +
                               std::to_string(RPC_PROTO_MINOR_VERSION));
    }
    return {};
}

}  // namespace

std::string RpcWorker::endpoint() const { return host + ":" + std::to_string(port); }

Result<std::vector<RpcWorker>> rpc_workers_setting(std::optional<std::string_view> value)
{
    std::vector<RpcWorker> workers;
    if (!value || cv_common::is_blank(*value)) return workers;
    const auto invalid = [](Error reason) { return std::unexpected(Error("invalid CV_LLAMA_RPC value", std::move(reason))); };
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        auto worker = parse_worker(cv_common::trim_unicode_whitespace(rest.substr(0, comma)));
        if (!worker) return invalid(worker.error());
        if (std::ranges::find(workers, *worker) != workers.end()) {
            return invalid(Error("'" + worker->endpoint() + "' is listed twice"));
        }
        workers.push_back(std::move(*worker));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (workers.size() > GGML_RPC_MAX_SERVERS) {
        return invalid(Error("at most " + std::to_string(GGML_RPC_MAX_SERVERS) + " workers are supported"));
    }
    return workers;
}

Status probe_rpc_worker(const RpcWorker& worker, Clock::time_point deadline)
{
    auto socket = rpc_socket::connect_to(worker, deadline);
    if (!socket) return std::unexpected(socket.error().context("cannot connect to RPC worker " + worker.endpoint()));
    if (auto greeted = exchange_greeting(socket->get(), deadline); !greeted) {
        return std::unexpected(greeted.error().context("RPC worker " + worker.endpoint() + " does not answer as ggml-rpc-server"));
    }
    return {};
}

}  // namespace cv_llama::llama_cpp
