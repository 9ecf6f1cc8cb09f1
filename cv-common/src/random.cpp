#include "cv_common/random.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace cv_common {

namespace {

// The entropy source hands out up to 256 bytes per call; taking them in whole
// blocks spares a system call for all but every sixteenth identifier, which
// matters on the request path.
class EntropyBlock {
public:
    void take(std::uint8_t* out, std::size_t count)
    {
        if (used_ + count > block_.size()) {
            if (getentropy(block_.data(), block_.size()) != 0) std::abort();
            used_ = 0;
        }
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), count, out);
        // Bytes handed out are not kept.
        std::fill_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), count, std::uint8_t{0});
        used_ += count;
    }

private:
    std::array<std::uint8_t, 256> block_{};
    std::size_t used_ = 256;
};

constexpr std::size_t uuid_hex_digits = 32;

// Appends the hex digits of a random (version 4) UUID to `text`.
EntropyBlock& thread_entropy()
{
    thread_local EntropyBlock entropy;
    return entropy;
}

// A forked child starts with its parent's unused bytes, which the parent will
// hand out too: the child, which has only the forking thread, drops them.
const bool forget_entropy_in_children =
    pthread_atfork(nullptr, nullptr, [] { thread_entropy() = EntropyBlock(); }) == 0;

void append_random_hex(std::string& text)
{
    EntropyBlock& entropy = thread_entropy();
    std::array<std::uint8_t, uuid_hex_digits / 2> bytes{};
    entropy.take(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);

    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
}

}  // namespace

std::string random_hex()
{
    std::string hex;
    hex.reserve(uuid_hex_digits);
    append_random_hex(hex);
    return hex;
}

std::string request_id()
{
    constexpr std::string_view prefix = "req_";
    std::string id;
    id.reserve(prefix.size() + uuid_hex_digits);
    id += prefix;
    append_random_hex(id);
    return id;
}

}  // namespace cv_common
