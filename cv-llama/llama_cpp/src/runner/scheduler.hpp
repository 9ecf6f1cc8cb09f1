#pragma once

#include "cv_common/error.hpp"

namespace cv_llama::llama_cpp {

// The generations of one context, advanced together one step at a time on the
// generation thread. The runner admits each generation through its
// GenerationStart, then steps the scheduler for as long as any runs.
// BatchScheduler is the one the runtime uses.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Advances every running generation by one step; false once none runs.
    virtual bool step() = 0;
    // After `step` threw: ends every running generation with `error`.
    virtual void fail_all(const cv_common::Error& error) = 0;
};

}  // namespace cv_llama::llama_cpp
