#pragma once

#include "cv_common/error.hpp"

#include <jinja/budget.h>

#include <optional>
#include <stop_token>

namespace cv_llama::llama_cpp {

// A model's chat template is a program that comes with a file from anyone
// and runs on every request. Its work is bounded in nesting depth,
// evaluation steps, values held, text created, the size of each output and
// time; the figures are in docs/chat.md, with what real templates take.
// `stop` ends the work as a bound would: for a client that left.
jinja::budget_limits template_budget_limits(std::stop_token stop = {});

// Everything llama.cpp does with templates while one of these lives on the
// thread (parsing, learning a template's format, rendering) shares the
// bounds of one budget.
class TemplateBudget {
public:
    explicit TemplateBudget(std::stop_token stop = {});
    TemplateBudget(const TemplateBudget&) = delete;
    TemplateBudget& operator=(const TemplateBudget&) = delete;

    // Once a bound was exceeded: the failure with the code
    // template_budget_exceeded and a message naming the bound, or "generation
    // cancelled" after a stop. llama.cpp swallows some of the engine's
    // exceptions, so ask this whether or not the work threw.
    std::optional<cv_common::Error> exceeded() const;
    // What the work took so far, for the log.
    jinja::budget_usage usage() const { return scope_.usage(); }

private:
    jinja::budget_scope scope_;
};

}  // namespace cv_llama::llama_cpp
