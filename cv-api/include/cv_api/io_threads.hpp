#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

namespace cv_api {

// Single-threaded io_contexts, each run by a thread of its own from start()
// until the object is destroyed. Work placed on one of them never changes
// threads, so it needs no strand, and its completions never wake another
// thread.
class IoThreads {
public:
    explicit IoThreads(std::size_t count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::io_context& context(std::size_t index) { return contexts_[index]; }
    std::vector<boost::asio::any_io_executor> executors();
    void start();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::deque<boost::asio::io_context> contexts_;
    std::vector<WorkGuard> keep_running_;
    std::vector<std::jthread> threads_;
};

}  // namespace cv_api
