#pragma once

#include "runner/generation_lock.hpp"
#include "runner/generation_runner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace cv_llama::llama_cpp {

// Frees what generations keep once none has run for a while: a timer on the
// generation thread, started again at the end of every generation, whose
// release runs there if no generation holds the lock and none has ended
// meanwhile.
//
// Generation thread only.
class IdleTimer : public std::enable_shared_from_this<IdleTimer> {
public:
    IdleTimer(boost::asio::any_io_executor generation_thread, std::shared_ptr<GenerationLock> lock, IdleRelease idle);

    // The wait starts again from now.
    void restart();

private:
    void release_if_idle(std::uint64_t seen);

    std::shared_ptr<GenerationLock> lock_;
    IdleRelease idle_;
    boost::asio::steady_timer timer_;
    std::uint64_t restarts_ = 0;
};

}  // namespace cv_llama::llama_cpp
