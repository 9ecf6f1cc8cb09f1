/*
 * Runs one io_context per thread. Each context is built with a concurrency hint of 1 and held by a
 * work guard, so run() keeps waiting while idle. Executors can be handed out before start()
 * launches one thread per context, and the destructor stops every context.
 */
#include "cv_api/io_threads.hpp"

namespace cv_api {

IoThreads::IoThreads(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto& context = contexts_.emplace_back(1);
        keep_running_.push_back(boost::asio::make_work_guard(context));
    }
}

IoThreads::~IoThreads()
{
    for (auto& context : contexts_) context.stop();
}

std::vector<boost::asio::any_io_executor> IoThreads::executors()
{
    std::vector<boost::asio::any_io_executor> executors;
    for (auto& context : contexts_) executors.emplace_back(context.get_executor());
    return executors;
}

void IoThreads::start()
{
    for (auto& context : contexts_) threads_.emplace_back([&context] { context.run(); });
}

}  // namespace cv_api
