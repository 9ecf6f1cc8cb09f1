/*
 * Admits requests in a fixed order. The bearer key is checked first when one is configured, then a
 * 60-second rate window shared behind a mutex, then, for guarded routes only, a lock-free
 * concurrency permit. The permit returns its slot when destroyed, so it is held for as long as the
 * caller keeps it; open and no_permit routes get an empty permit. Refusals become API error
 * responses with status 401 or 429.
 */
#include "policy/guards.hpp"

#include "http/api_error.hpp"

namespace cv_api {

namespace {

constexpr std::string_view bearer_prefix = "Bearer ";

bool is_visible_ascii_or_tab(std::string_view text)
{
    for (unsigned char c : text) {
        // Tab is allowed, while other control bytes and anything outside printable ASCII are
        // rejected.
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// Compares every byte whatever the first difference is.
bool equal_in_constant_time(std::string_view a, std::string_view b)
{
    // Only the length comparison exits early; the time spent on the bytes depends on their count,
    // not on where they differ.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace

bool has_valid_bearer_token(const http::fields& headers, std::string_view key)
{
    const auto header = headers.find(http::field::authorization);
    if (header == headers.end()) return false;
    const std::string_view value(header->value().data(), header->value().size());
    if (value.empty() || !is_visible_ascii_or_tab(value)) return false;
    // The value must be exactly "Bearer " (7 bytes, case-sensitive, one space) followed by the
    // key, so a 32-byte key needs a 39-byte value.
    if (value.size() != bearer_prefix.size() + key.size() || !value.starts_with(bearer_prefix)) return false;
    return equal_in_constant_time(value.substr(bearer_prefix.size()), key);
}

bool RequestRateLimiter::allow(Clock::time_point now)
{
    // A limit of 0 turns rate limiting off.
    if (limit_ == 0) return true;
    // Drops timestamps at least 60 s old. With a limit of 2, requests at 0 s and 10 s pass, one at
    // 30 s is refused, and one at 60 s passes once the 0 s entry has expired.
    while (!window_.empty() && now - window_.front() >= std::chrono::seconds(60)) {
        window_.pop_front();
    }
    if (window_.size() >= limit_) return false;
    // Only admitted requests are recorded, so refused ones do not push back the window.
    window_.push_back(now);
    return true;
}

ConcurrencyLimit::Permit& ConcurrencyLimit::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        // Gives back this permit's own slot before taking over the other's; a moved-from permit
        // holds none.
        if (owner_ != nullptr) owner_->available_.fetch_add(1, std::memory_order_release);
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

ConcurrencyLimit::Permit::~Permit()
{
    // The owner is null after a move or for an empty permit, so each acquired slot is returned
    // once.
    if (owner_ != nullptr) owner_->available_.fetch_add(1, std::memory_order_release);
}

std::optional<ConcurrencyLimit::Permit> ConcurrencyLimit::try_acquire()
{
    std::uint64_t available = available_.load(std::memory_order_relaxed);
    // On a failed exchange, compare_exchange_weak reloads the count, and the loop stops at zero,
    // so the count never goes below zero.
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acquire)) {
            return Permit(this);
        }
    }
    return std::nullopt;
}

ApiGuards::ApiGuards(const cv_config::EngineConfig& config)
    : api_key_(config.api_key), concurrency_(config.max_concurrent_requests), rate_limiter_(config.requests_per_minute)
{
}

std::expected<ConcurrencyLimit::Permit, Response> ApiGuards::admit(const Request& request, Admission admission)
{
    // Open routes skip the key and the rate window entirely.
    if (admission == Admission::open) return ConcurrencyLimit::Permit();

    if (api_key_ && !has_valid_bearer_token(request.head(), *api_key_)) {
        return std::unexpected(api_error(http::status::unauthorized, "missing or invalid bearer token",
                                         "authentication_error", "invalid_api_key"));
    }
    // The window is shared by every call to admit, which can come from several threads, so it is
    // read and updated under the mutex.
    bool admitted;
    {
        std::lock_guard lock(rate_mutex_);
        admitted = rate_limiter_.allow(RequestRateLimiter::Clock::now());
    }
    if (!admitted) {
        return std::unexpected(api_error(http::status::too_many_requests, "request rate limit exceeded",
                                         "rate_limit_error", "rate_limit_exceeded"));
    }
    // no_permit routes count against the rate but never hold a concurrency slot.
    if (admission == Admission::no_permit) return ConcurrencyLimit::Permit();
    auto permit = concurrency_.try_acquire();
    if (!permit) {
        return std::unexpected(api_error(http::status::too_many_requests, "too many concurrent requests",
                                         "rate_limit_error", "concurrency_limit_exceeded"));
    }
    return std::move(*permit);
}

}  // namespace cv_api
