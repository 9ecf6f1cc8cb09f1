#include "runner/piece_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace cv_llama::llama_cpp {

PieceChannel::PieceChannel(boost::asio::any_io_executor reader_executor)
    : reader_work_(boost::asio::prefer(reader_executor, boost::asio::execution::outstanding_work.tracked)),
      doorbell_(reader_executor, 1)
{
}

bool PieceChannel::push(Message message)
{
    {
        std::lock_guard lock(mutex_);
        if (reader_gone_) return false;
        queue_.push_back(std::move(message));
    }
    // A full doorbell has been rung already and not yet answered.
    (void)doorbell_.try_send(boost::system::error_code{});
    return true;
}

bool PieceChannel::send(StreamItem item) { return push(std::move(item)); }

void PieceChannel::set_end(Usage usage, FinishReason reason)
{
    std::lock_guard lock(mutex_);
    usage_ = usage;
    finish_reason_ = reason;
}

Usage PieceChannel::usage() const
{
    std::lock_guard lock(mutex_);
    return ended_ ? usage_ : Usage{};
}

FinishReason PieceChannel::finish_reason() const
{
    std::lock_guard lock(mutex_);
    return ended_ ? finish_reason_ : FinishReason::stop;
}

void PieceChannel::close_sending() { push(std::nullopt); }

void PieceChannel::disconnect_reader()
{
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    queue_.clear();
}

boost::asio::awaitable<std::optional<StreamItem>> PieceChannel::receive()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) co_return std::nullopt;
            if (!queue_.empty()) {
                Message message = std::move(queue_.front());
                queue_.pop_front();
                ended_ = !message.has_value();
                co_return message;
            }
        }
        // Items stay queued while this waits, so a cancelled wait loses none.
        auto [error] = co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) throw boost::system::system_error(error);
        // A caller racing this call against a timer may have moved on while
        // the ring came; it would drop an item taken now with the result.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

cv_common::Status emit_generated_text(const AnswerPiece& piece, PieceChannel& channel)
{
    if (!channel.send(piece)) return cv_common::fail("stream consumer disconnected");
    return {};
}

}  // namespace cv_llama::llama_cpp
