/*
 * Follows the framing of answers coming back over an RPC connection and makes up the bytes a
 * client still waits for when its worker is lost. AnswerReader::read counts finished answers as
 * bytes pass. finish then completes the answer in progress: filler's bytes while its size header
 * is incomplete, zeros for the rest of its payload.
 */
#include "rpc/protocol.hpp"

#include <limits>

namespace cv_llama::llama_cpp::rpc_protocol {

std::vector<unsigned char> filler(unsigned char command, std::uint64_t size)
{
    // An 8-byte size field followed by `size` zero bytes.
    std::vector<unsigned char> bytes(sizeof(size) + size);
    std::memcpy(bytes.data(), &size, sizeof(size));
    unsigned char* payload = bytes.data() + sizeof(size);
    if (command == get_alignment && size == sizeof(std::uint64_t)) {
        // 32 is a power of two, as the client requires of an alignment.
        const std::uint64_t alignment = 32;
        std::memcpy(payload, &alignment, sizeof(alignment));
    } else if (command == get_max_size && size == sizeof(std::uint64_t)) {
        // The largest value, so any buffer size the client asks about fits.
        const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
        std::memcpy(payload, &largest, sizeof(largest));
    } else if (command == hello && size >= 2) {
        // Only the first two bytes are set; the rest of the greeting stays zero.
        payload[0] = RPC_PROTO_MAJOR_VERSION;
        payload[1] = RPC_PROTO_MINOR_VERSION;
    }
    return bytes;
}

std::size_t AnswerReader::read(const unsigned char* bytes, std::size_t size)
{
    std::size_t finished = 0;
    std::size_t at = 0;
    while (at < size) {
        if (header_read_ < sizeof(header_)) {
            // A header may arrive split across reads, e.g. 3 bytes and then 5.
            const std::size_t take = std::min(sizeof(header_) - header_read_, size - at);
            std::memcpy(header_ + header_read_, bytes + at, take);
            header_read_ += take;
            at += take;
            // The header is still incomplete; the next read continues it.
            if (header_read_ < sizeof(header_)) break;
            std::memcpy(&payload_left_, header_, sizeof(payload_left_));
        } else {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
            payload_left_ -= take;
            at += take;
        }
        // An answer whose size field is 0 finishes right after its header.
        if (payload_left_ == 0) {
            header_read_ = 0;
            ++finished;
        }
    }
    return finished;
}

std::vector<unsigned char> AnswerReader::finish(const RequestReader::Complete& expected)
{
    std::vector<unsigned char> rest;
    // Nothing of this answer has passed, so the whole filler answer is sent.
    if (header_read_ == 0) {
        rest = filler(expected.command, expected.answer_size);
    } else if (header_read_ < sizeof(header_)) {
        auto whole = filler(expected.command, expected.answer_size);
        // Example: 3 of 8 header bytes passed, so filler continues from its byte 3.
        rest.assign(whole.begin() + static_cast<std::ptrdiff_t>(header_read_), whole.end());
    } else {
        // With the header whole, the payload still owed is sent as zeros.
        rest.assign(static_cast<std::size_t>(payload_left_), 0);
    }
    header_read_ = 0;
    payload_left_ = 0;
    return rest;
}

}  // namespace cv_llama::llama_cpp::rpc_protocol
