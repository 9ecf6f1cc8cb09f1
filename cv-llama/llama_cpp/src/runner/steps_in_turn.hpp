#pragma once

#include "runner/scheduler.hpp"

#include <memory>
#include <vector>

namespace cv_llama::llama_cpp {

// Several schedulers on one generation thread, each advanced once per step
// in turn: the conversations' batch, then the embeddings' batch.
class StepsInTurn final : public Scheduler {
public:
    explicit StepsInTurn(std::vector<std::shared_ptr<Scheduler>> parts) : parts_(std::move(parts)) {}

    bool step() override
    {
        bool more = false;
        for (const auto& part : parts_) more = part->step() || more;
        return more;
    }
    void fail_all(const cv_common::Error& error) override
    {
        for (const auto& part : parts_) part->fail_all(error);
    }

private:
    std::vector<std::shared_ptr<Scheduler>> parts_;
};

}  // namespace cv_llama::llama_cpp
