#pragma once

#include "cv_common/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv_models {

// A running SHA-256 over bytes given in pieces (OpenSSL EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // Starts over with no bytes.
    void reset();
    // The digest of the bytes so far in lower-case hex; the running state is
    // kept, so more bytes may follow.
    std::string hex() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// A request's digest as Sha256::hex writes it, for comparing: a request may
// give it in upper case.
std::optional<std::string> lower_case_sha256(const std::optional<std::string>& hex);

}  // namespace cv_models
