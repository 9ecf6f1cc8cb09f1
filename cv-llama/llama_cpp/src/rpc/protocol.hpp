#pragma once

#include <ggml-rpc.h>

#include <cstdint>
#include <optional>

// The framing of llama.cpp's RPC protocol, as far as the daemon reads it. A
// request is a command byte, a 64-bit payload size and the payload; some
// commands are answered with a 64-bit size and that many bytes. Sizes travel
// in the machine's byte order, as llama.cpp writes them. The answer sizes
// below are those of protocol 6.
namespace cv_llama::llama_cpp::rpc_protocol {

static_assert(RPC_PROTO_MAJOR_VERSION == 6, "the answer sizes below follow RPC protocol 6");

enum Command : unsigned char {
    alloc_buffer = 0,
    get_alignment,
    get_max_size,
    buffer_get_base,
    free_buffer,
    buffer_clear,
    set_tensor,
    set_tensor_hash,
    get_tensor,
    copy_tensor,
    graph_compute,
    get_device_memory,
    init_tensor,
    get_alloc_size,
    hello,
    device_count,
    graph_recompute,
    memset_tensor,
};

// The greeting carries the client's transport capabilities (all zero: plain
// TCP); its answer starts with the server's major and minor version.
constexpr std::uint64_t hello_request_size = 24;
constexpr std::uint64_t hello_answer_size = 28;

// The payload size of the answer the client waits for after `command`;
// nothing for commands that get none. A get_tensor request ends with the
// size it asks for, passed as `request_end`.
inline std::optional<std::uint64_t> answer_size(unsigned char command, std::uint64_t request_end)
{
    switch (command) {
    case alloc_buffer:
    case get_device_memory: return 16;
    case get_alignment:
    case get_max_size:
    case buffer_get_base:
    case get_alloc_size: return 8;
    case set_tensor_hash:
    case copy_tensor: return 1;
    case get_tensor: return request_end;
    case hello: return hello_answer_size;
    case device_count: return 4;
    default: return std::nullopt;
    }
}

}  // namespace cv_llama::llama_cpp::rpc_protocol
