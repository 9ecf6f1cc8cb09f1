#include "chat/template_budget.hpp"

#include "cv_llama/runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace cv_llama::llama_cpp {
namespace {

// Measured with llama.cpp's 68 model templates, each given a conversation of
// 60 turns (about 200 messages, 65 KB) with seven tools: at most 46 levels,
// 470,000 steps (Gemma 4's, which looks back over every earlier message for
// each one), 2,641 values, 13 MB of text, outputs 1.33 times their input and
// 0.6 s on 2 cores. Learning a template's format renders small samples whose
// outputs stay under 7 KB.
constexpr std::size_t max_depth = 192;  // about 240 KiB of stack: threads on macOS get 512 KiB
constexpr std::uint64_t max_steps = 4'000'000;
constexpr std::uint64_t max_values = 250'000;  // some 60 MB
constexpr std::uint64_t max_text = std::uint64_t{256} << 20;
// The output that llama.cpp's format analysis compares with its quadratic
// diff stays small; a prompt may grow with its conversation.
constexpr std::uint64_t max_output = std::uint64_t{64} << 10;
constexpr std::uint64_t output_per_input_byte = 8;
constexpr std::chrono::seconds max_time{5};

}  // namespace

jinja::budget_limits template_budget_limits(std::stop_token stop)
{
    std::function<bool()> cancelled;
    if (stop.stop_possible()) cancelled = [stop] { return stop.stop_requested(); };
    return {.max_depth = max_depth,
            .max_steps = max_steps,
            .max_values = max_values,
            .max_text = max_text,
            .max_output = max_output,
            .output_per_input_byte = output_per_input_byte,
            .max_time = max_time,
            .cancelled = std::move(cancelled)};
}

namespace {

std::string bound_text(jinja::budget_bound bound)
{
    using jinja::budget_bound;
    switch (bound) {
        case budget_bound::depth:
            return fmt::format("nesting deeper than {} levels", max_depth);
        case budget_bound::steps:
            return fmt::format("more than {} evaluation steps", max_steps);
        case budget_bound::values:
            return fmt::format("more than {} values at once", max_values);
        case budget_bound::text:
            return fmt::format("more than {} MiB of text", max_text >> 20);
        case budget_bound::output:
            return fmt::format("an output beyond {} KiB plus {} bytes per byte of its input", max_output >> 10,
                               output_per_input_byte);
        case budget_bound::time:
            return fmt::format("longer than {} seconds", max_time.count());
        case budget_bound::cancelled:
            break;
    }
    return "cancelled";
}

}  // namespace

TemplateBudget::TemplateBudget(std::stop_token stop) : scope_(template_budget_limits(std::move(stop))) {}

std::optional<cv_common::Error> TemplateBudget::exceeded() const
{
    const auto bound = scope_.exceeded();
    if (!bound) return std::nullopt;
    if (*bound == jinja::budget_bound::cancelled) return cv_common::Error("generation cancelled");
    return cv_common::Error(fmt::format("the chat template exceeded its {} bound: {}", jinja::budget_bound_name(*bound),
                                        bound_text(*bound)))
        .with_code(std::string(template_budget_exceeded));
}

}  // namespace cv_llama::llama_cpp
