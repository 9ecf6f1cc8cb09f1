#pragma once

#include <ggml-rpc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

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
        case get_device_memory:
            return 16;
        case get_alignment:
        case get_max_size:
        case buffer_get_base:
        case get_alloc_size:
            return 8;
        case set_tensor_hash:
        case copy_tensor:
            return 1;
        case get_tensor:
            return request_end;
        case hello:
            return hello_answer_size;
        case device_count:
            return 4;
        default:
            return std::nullopt;
    }
}

// What a lost worker "answers": zeros, except where zero would trip the
// client (an alignment must be a power of two, a maximum size must leave
// room, a greeting must carry this build's version).
std::vector<unsigned char> filler(unsigned char command, std::uint64_t size);

// Follows the requests on one connection, byte by byte as they pass, to know
// which answers the client waits for.
class RequestReader {
public:
    struct Complete {
        unsigned char command;
        std::uint64_t answer_size;
    };

    // Reads `bytes` (changed in place: a greeting's transport capabilities are
    // zeroed, so the connection stays plain TCP through the relay) and calls
    // `on_request` for each request that finishes and wants an answer.
    template <class OnRequest>
    void read(unsigned char* bytes, std::size_t size, OnRequest on_request)
    {
        std::size_t at = 0;
        while (at < size) {
            if (header_read_ < header_.size()) {
                const std::size_t take = std::min(header_.size() - header_read_, size - at);
                std::memcpy(header_.data() + header_read_, bytes + at, take);
                header_read_ += take;
                at += take;
                if (header_read_ < header_.size()) break;
                std::memcpy(&payload_left_, header_.data() + 1, sizeof(payload_left_));
                tail_ = 0;
            } else {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
                if (header_[0] == hello) std::memset(bytes + at, 0, take);
                for (std::size_t i = 0; i < take; ++i) tail_ = (tail_ >> 8) | (std::uint64_t{bytes[at + i]} << 56);
                payload_left_ -= take;
                at += take;
            }
            if (payload_left_ == 0) {
                header_read_ = 0;
                if (const auto answer = answer_size(header_[0], tail_)) on_request(Complete{header_[0], *answer});
            }
        }
    }

private:
    std::array<unsigned char, 1 + sizeof(std::uint64_t)> header_{};
    std::size_t header_read_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t tail_ = 0;  // the last 8 payload bytes, little-endian, as a get_tensor request ends
};

// Follows the answers coming back, to know how far the one in progress got.
class AnswerReader {
public:
    // Returns how many answers finished within `bytes`.
    std::size_t read(const unsigned char* bytes, std::size_t size);
    // The bytes that complete the answer in progress, of which the client
    // waits for `expected`; then the reader starts afresh.
    std::vector<unsigned char> finish(const RequestReader::Complete& expected);

private:
    unsigned char header_[sizeof(std::uint64_t)] = {};
    std::size_t header_read_ = 0;
    std::uint64_t payload_left_ = 0;
};

}  // namespace cv_llama::llama_cpp::rpc_protocol
