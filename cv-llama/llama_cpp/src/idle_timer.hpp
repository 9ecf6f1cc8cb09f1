#pragma once

#include "cv_llama/llama_cpp/generation_lock.hpp"
#include "cv_llama/llama_cpp/generation_runner.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cv_llama::llama_cpp {

// Frees what generations keep once none has run for a while. Restarted at the
// end of every generation; a thread of its own waits out the idle time, then
// the release runs on the generation thread if no generation holds the lock
// and none has ended meanwhile.
class IdleTimer : public std::enable_shared_from_this<IdleTimer> {
public:
    IdleTimer(boost::asio::any_io_executor generation_thread, std::shared_ptr<GenerationLock> lock, IdleRelease idle);
    ~IdleTimer();

    // On the generation thread.
    void restart();

private:
    void watch();
    void release_if_idle(std::uint64_t seen);

    boost::asio::any_io_executor generation_thread_;
    std::shared_ptr<GenerationLock> lock_;
    IdleRelease idle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mutex_
    std::uint64_t generations_ = 0;                                  // guarded by mutex_
    bool stopping_ = false;                                          // guarded by mutex_
    std::thread watcher_;
};

}  // namespace cv_llama::llama_cpp
