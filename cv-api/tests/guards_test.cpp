/*
 * Tests the request guards: the bearer-token check on the authorization header, the sliding-window
 * rate limiter, and the concurrency limit whose permits return when released. Each test builds its
 * own guard and drives it with fixed inputs or fixed time points, so results never depend on the
 * real clock.
 */
#include "policy/guards.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using cv_api::http::field;

// Blanks around a header value are not part of it in HTTP; the parser drops
// them before the guard sees the value.
TEST(BearerToken, OnlyTheExactSchemeAndKeyPass)
{
    // The table covers scheme case, doubled spacing, a shorter and a longer key, another scheme,
    // and empty and absent headers; only "Bearer " plus the exact key passes.
    const struct {
        std::optional<std::string> header;
        bool valid;
    } cases[] = {
        {"Bearer sk-1", true},   {"bearer sk-1", false}, {"BEARER sk-1", false},
        {"Bearer  sk-1", false}, {"Bearer sk-2", false}, {"Bearer sk-", false},
        {"Bearer sk-11", false}, {"Basic sk-1", false},  {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        cv_api::http::fields headers;
        // The header is set only when present, so nullopt tests a missing header and "" an empty
        // one.
        if (c.header) headers.set(field::authorization, *c.header);
        EXPECT_EQ(cv_api::has_valid_bearer_token(headers, "sk-1"), c.valid) << c.header.value_or("(none)");
    }
}

TEST(BearerToken, OnlyTheFirstHeaderCounts)
{
    cv_api::http::fields headers;
    // insert adds a second field rather than replacing the first; the guard reads only the first,
    // which holds the wrong key.
    headers.insert(field::authorization, "Bearer wrong");
    headers.insert(field::authorization, "Bearer sk-1");
    EXPECT_FALSE(cv_api::has_valid_bearer_token(headers, "sk-1"));
}

TEST(RequestRateLimiter, SlidesOverSixtySecondsOfAdmittedRequests)
{
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    // Two admitted requests per sixty-second window.
    cv_api::RequestRateLimiter limiter(2);
    EXPECT_TRUE(limiter.allow(start));
    EXPECT_TRUE(limiter.allow(start + 10s));
    // At 59 s both admitted requests, at 0 s and 10 s, are still inside the window.
    EXPECT_FALSE(limiter.allow(start + 59s));
    // Refusals are not recorded: at 60 s only the first request has expired.
    EXPECT_TRUE(limiter.allow(start + 60s));
    // At 69 s the window holds the requests from 10 s and 60 s.
    EXPECT_FALSE(limiter.allow(start + 69s));
    // At 70 s the request from 10 s has expired, leaving one.
    EXPECT_TRUE(limiter.allow(start + 70s));
}

TEST(RequestRateLimiter, ZeroAdmitsEverything)
{
    cv_api::RequestRateLimiter limiter(0);
    // Zero means no limit; calls at one time point would otherwise fill any window at once.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.allow(std::chrono::steady_clock::time_point{}));
}

TEST(ConcurrencyLimit, PermitsComeBackWhenReleased)
{
    cv_api::ConcurrencyLimit limit(2);
    auto first = limit.try_acquire();
    auto second = limit.try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(limit.try_acquire());
    // Resetting the optional destroys the permit, which hands its slot back.
    first.reset();
    auto third = limit.try_acquire();
    EXPECT_TRUE(third);
    // A moved-from permit gives nothing back twice.
    auto moved = std::move(*third);
    // This destroys a moved-from permit, which must not release; the live permit is in moved, so
    // the limit stays full.
    third.reset();
    EXPECT_FALSE(limit.try_acquire());
}

}  // namespace
