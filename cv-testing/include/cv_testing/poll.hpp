#pragma once

#include <chrono>
#include <thread>

namespace cv_testing {

// How long a test waits for what should happen soon before it counts as
// broken: a guard against hanging, never a measure of speed.
inline constexpr std::chrono::seconds patience{60};

// Checks `condition` every `interval` until it holds or `within` has passed;
// true when it held.
template <class Condition>
bool poll_until(Condition condition, std::chrono::steady_clock::duration within = patience,
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

}  // namespace cv_testing
