/*
 * Reads a GGUF file's header through a descriptor to learn its version, tensor and metadata counts
 * and architecture name, without touching tensor data. check_magic looks at the first bytes on
 * their own, so a file that is not GGUF is reported by its start. HeaderReader then walks the
 * header in order through a buffer of up to 64 KiB filled with pread, which leaves the
 * descriptor's offset where it was. Every metadata value is skipped by its type except a string
 * general.architecture. Counts and lengths are checked against the bytes left before use, so a
 * corrupt count fails instead of looping or allocating. Text from the file reaches messages only
 * through shown_safely.
 */
#include "cv_models/gguf_header.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace cv_models {

using cv_common::fail;
using cv_common::Result;
using cv_common::Status;

namespace {

// number copies file bytes straight into native integers with no byte swapping, so builds are
// refused where that would misread them.
static_assert(std::endian::native == std::endian::little, "GGUF numbers are read as they lie in memory");

// Value types as the file numbers them.
enum class ValueType : std::uint32_t {
    // The enumerators number from 0 in the file's order; is_known relies on float64 being last.
    uint8,
    int8,
    uint16,
    int16,
    uint32,
    int32,
    float32,
    boolean,
    string,
    array,
    uint64,
    int64,
    float64
};

constexpr std::size_t shown_bytes = 16;
// Keys and the architecture are short words; a longer one is not a model's.
constexpr std::uint64_t longest_word = 4096;

// Bytes from the file as text that cannot reach a terminal as a control
// sequence: printable ASCII as it is, the rest escaped.
std::string shown_safely(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\\' || c == '`' || byte < 0x20 || byte >= 0x7f) {
            text += fmt::format("\\x{:02x}", byte);
        } else {
            text += c;
        }
    }
    return text;
}

std::optional<std::size_t> fixed_size(ValueType type)
{
    switch (type) {
        case ValueType::uint8:
        case ValueType::int8:
        case ValueType::boolean:
            return 1;
        case ValueType::uint16:
        case ValueType::int16:
            return 2;
        case ValueType::uint32:
        case ValueType::int32:
        case ValueType::float32:
            return 4;
        case ValueType::uint64:
        case ValueType::int64:
        case ValueType::float64:
            return 8;
        case ValueType::string:
        case ValueType::array:
            break;
    }
    return std::nullopt;
}

// Any number above float64's 12 is unknown, so 13 fails.
bool is_known(std::uint32_t type) { return type <= static_cast<std::uint32_t>(ValueType::float64); }

// Sequential reads through a buffer: a vocabulary array has hundreds of
// thousands of short strings.
class HeaderReader {
public:
    HeaderReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t remaining() const { return size_ - position_; }

    Status read(void* out, std::size_t length)
    {
        if (length > remaining()) return fail("the GGUF file ends inside its header");
        auto* target = static_cast<char*>(out);
        while (length > 0) {
            // The buffer is refilled only when the position has left it, which a skip may do;
            // reading then starts a fresh buffer at the new position.
            if (position_ < buffer_start_ || position_ >= buffer_start_ + buffer_.size()) {
                if (auto filled = fill(); !filled) return filled;
            }
            const auto offset = static_cast<std::size_t>(position_ - buffer_start_);
            // Copies what the buffer still has: 10 bytes wanted with 4 left copies 4, refills,
            // then copies 6.
            const std::size_t part = std::min(length, buffer_.size() - offset);
            std::memcpy(target, buffer_.data() + offset, part);
            target += part;
            length -= part;
            position_ += part;
        }
        return {};
    }

    template <class Number>
    Result<Number> number()
    {
        Number value{};
        if (auto got = read(&value, sizeof value); !got) return fail(got.error());
        return value;
    }

    Status skip(std::uint64_t length)
    {
        if (length > remaining()) return fail("the GGUF file ends inside its header");
        position_ += length;
        return {};
    }

    // A string no longer than `longest`; longer ones fail with `too_long`.
    Result<std::string> word(std::string_view too_long)
    {
        auto length = number<std::uint64_t>();
        if (!length) return fail(length.error());
        // The length is checked before allocating, so a corrupt length cannot make a huge string.
        if (*length > longest_word) return fail(std::string(too_long));
        std::string text(static_cast<std::size_t>(*length), '\0');
        if (auto got = read(text.data(), text.size()); !got) return fail(got.error());
        return text;
    }

    Status skip_string()
    {
        auto length = number<std::uint64_t>();
        if (!length) return fail(length.error());
        // No cap here: skip checks the length against the bytes left and only moves the position.
        return skip(*length);
    }

private:
    Status fill()
    {
        buffer_start_ = position_;
        // The buffer never reaches past `size`, so every byte asked for should come; a file
        // shorter than `size` says fails at got == 0.
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, remaining())));
        std::size_t filled = 0;
        while (filled < buffer_.size()) {
            const ssize_t got =
                ::pread(fd_, buffer_.data() + filled, buffer_.size() - filled, static_cast<off_t>(position_ + filled));
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(cv_common::os_error(errno));
            if (got == 0) return fail("the GGUF file ends inside its header");
            filled += static_cast<std::size_t>(got);
        }
        return {};
    }

    static constexpr std::uint64_t buffer_bytes = 64 * 1024;

    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint64_t buffer_start_ = 0;
    std::vector<char> buffer_;
};

// The magic, read on its own: a file that is not GGUF is shown by its start.
Status check_magic(int fd, std::uint64_t size)
{
    if (size == 0) return fail("not a GGUF file: it is empty");
    std::array<char, shown_bytes> start{};
    // Up to 16 bytes, fewer for a shorter file.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, start.size()));
    std::size_t length = 0;
    while (length < wanted) {
        const ssize_t got = ::pread(fd, start.data() + length, wanted - length, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(cv_common::os_error(errno));
        // At end of file, the shorter start is judged as it is.
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    const std::string_view found(start.data(), length);
    // A file starting with an HTML page, say, is shown by up to its first 16 bytes, escaped.
    if (!found.starts_with("GGUF")) return fail("not a GGUF file: it starts with `" + shown_safely(found) + "`");
    return {};
}

Status skip_value(HeaderReader& reader, ValueType type, std::string_view key)
{
    if (const auto size = fixed_size(type)) return reader.skip(*size);
    if (type == ValueType::string) return reader.skip_string();

    auto element = reader.number<std::uint32_t>();
    if (!element) return fail(element.error());
    auto count = reader.number<std::uint64_t>();
    if (!count) return fail(count.error());
    // Nested arrays are refused like unknown element types.
    if (!is_known(*element) || *element == static_cast<std::uint32_t>(ValueType::array)) {
        return fail(
            fmt::format("GGUF metadata key `{}` holds an array of unknown type {}", shown_safely(key), *element));
    }
    const auto element_type = static_cast<ValueType>(*element);
    if (const auto size = fixed_size(element_type)) {
        // Comparing with a quotient cannot overflow, where count times size could; with 100 bytes
        // left and 8-byte elements, at most 12 pass.
        if (*count > reader.remaining() / *size) return fail("the GGUF file ends inside its header");
        return reader.skip(*count * *size);
    }
    // Each string takes at least its 8-byte length, so a count the file
    // cannot hold ends the loop early.
    if (*count > reader.remaining() / 8) return fail("the GGUF file ends inside its header");
    for (std::uint64_t i = 0; i < *count; ++i) {
        if (auto skipped = reader.skip_string(); !skipped) return skipped;
    }
    return {};
}

}  // namespace

Result<GgufHeader> read_gguf_header(int fd, std::uint64_t size)
{
    if (auto magic = check_magic(fd, size); !magic) return fail(magic.error());
    HeaderReader reader(fd, size);
    // The magic was checked apart from the reader, so the reader only steps over its 4 bytes.
    if (auto skipped = reader.skip(4); !skipped) return fail(skipped.error());

    GgufHeader header;
    auto version = reader.number<std::uint32_t>();
    if (!version) return fail(version.error());
    header.version = *version;
    // Any other version, such as 1 or 4, fails before the counts are read.
    if (header.version < 2 || header.version > 3) {
        return fail(fmt::format("unsupported GGUF version {} (versions 2 and 3 are read)", header.version));
    }
    auto tensors = reader.number<std::uint64_t>();
    if (!tensors) return fail(tensors.error());
    header.tensor_count = *tensors;
    // A file with no tensors is refused even when its metadata reads well.
    if (header.tensor_count == 0) return fail("the GGUF file holds no tensors");
    auto entries = reader.number<std::uint64_t>();
    if (!entries) return fail(entries.error());
    header.metadata_count = *entries;

    // Each entry takes at least a key length and a type.
    if (header.metadata_count > reader.remaining() / 12) return fail("the GGUF file ends inside its header");
    for (std::uint64_t i = 0; i < header.metadata_count; ++i) {
        auto key = reader.word("a GGUF metadata key is too long");
        if (!key) return fail(key.error());
        auto type = reader.number<std::uint32_t>();
        if (!type) return fail(type.error());
        if (!is_known(*type)) {
            return fail(fmt::format("GGUF metadata key `{}` has unknown type {}", shown_safely(*key), *type));
        }
        // Only a string-typed architecture is kept; the key with any other type is skipped like
        // any value. When the key repeats as a string, the last one wins.
        if (*key == "general.architecture" && static_cast<ValueType>(*type) == ValueType::string) {
            auto architecture = reader.word("the GGUF architecture name is too long");
            if (!architecture) return fail(architecture.error());
            header.architecture = std::move(*architecture);
            continue;
        }
        if (auto skipped = skip_value(reader, static_cast<ValueType>(*type), *key); !skipped)
            return fail(skipped.error());
    }
    // An empty name fails too, as does an architecture key of another type.
    if (header.architecture.empty()) return fail("the GGUF file names no architecture (general.architecture)");
    return header;
}

}  // namespace cv_models
