#pragma once

#include "cv_config/engine_config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "policy/admission.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cv_api {

// True when the first authorization header is exactly "Bearer " followed by
// `key`. Takes the same time wherever the token differs from the key, so the
// key cannot be guessed byte by byte.
bool has_valid_bearer_token(const http::fields& headers, std::string_view key);

// At most `limit` admitted requests in any 60 seconds; 0 admits everything.
// Refused requests are not recorded.
class RequestRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestRateLimiter(std::uint32_t limit) : limit_(limit) {}
    bool allow(Clock::time_point now);

private:
    std::deque<Clock::time_point> window_;
    std::uint32_t limit_;
};

// A semaphore that is only ever tried: a request never waits for a permit.
class ConcurrencyLimit {
public:
    explicit ConcurrencyLimit(std::uint64_t permits) : available_(permits) {}

    // Given back when destroyed.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(ConcurrencyLimit* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

    private:
        ConcurrencyLimit* owner_ = nullptr;
    };

    std::optional<Permit> try_acquire();

private:
    std::atomic<std::uint64_t> available_;
};

// The guard in front of the routes: bearer key, then the rate window, then a
// concurrency permit, as far as the route's admission asks.
class ApiGuards {
public:
    explicit ApiGuards(const cv_config::EngineConfig& config);

    // The permit to hold until the response head exists (empty when the
    // admission takes none), or the refusal to answer with.
    std::expected<ConcurrencyLimit::Permit, Response> admit(const Request& request, Admission admission);

private:
    std::optional<std::string> api_key_;
    ConcurrencyLimit concurrency_;
    std::mutex rate_mutex_;
    RequestRateLimiter rate_limiter_;
};

}  // namespace cv_api
