/*
 * Wraps an OpenSSL EVP SHA-256 context behind a pointer to a Context defined only here, so callers
 * see no OpenSSL types. update feeds bytes, reset starts over, and hex reads the digest from a
 * copy. Also checks 64-digit hex text and lower-cases request digests.
 */
#include "download/sha256.hpp"

#include "cv_models/download.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace cv_models {

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype([](EVP_MD_CTX* context) { EVP_MD_CTX_free(context); })> handle{
        EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>())
{
    // A null handle means EVP_MD_CTX_new could not allocate.
    if (!context_->handle) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->handle.get(), bytes.data(), bytes.size()); }

void Sha256::reset() { EVP_DigestInit_ex(context_->handle.get(), EVP_sha256(), nullptr); }

std::string Sha256::hex() const
{
    Context copy;
    // Finishing a copy leaves the running state untouched, so bytes may still be added after hex;
    // 32 digest bytes give 64 characters.
    EVP_MD_CTX_copy_ex(copy.handle.get(), context_->handle.get());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.handle.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0x3a becomes "3a".
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xf]);
    }
    return out;
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<std::string> lower_case_sha256(const std::optional<std::string>& hex)
{
    if (!hex) return std::nullopt;
    std::string lowered = *hex;
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

}  // namespace cv_models
