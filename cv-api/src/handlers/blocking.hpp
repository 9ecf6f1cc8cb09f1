#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace cv_api {

// Runs `work` on a thread of the blocking pool `pool` and resumes the awaiting
// coroutine on its own executor with the result; an exception thrown by `work`
// is rethrown there. I/O threads never run blocking work themselves. If the
// awaiting side goes away, the work still runs to its end and its result is
// dropped. The result type must be default-constructible.
template <class Executor, class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Executor pool, Work work)
{
    using Value = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(std::exception_ptr, Value)>(
        [pool](auto handler, Work work) {
            boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr failure;
                Value value{};
                try {
                    value = work();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto resume_on = boost::asio::get_associated_executor(handler);
                boost::asio::dispatch(resume_on,
                                      [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                                          std::move(handler)(failure, std::move(value));
                                      });
            });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace cv_api
